#pragma once

#include "Failure.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pexolin {

struct UsbPrinterAddress {
    std::uint16_t vendorId {};
    std::uint16_t productId {};
};

struct NetworkPrinterAddress {
    std::string host;
    std::uint16_t port {};
};

// The printer a print or drawer request names.
using PrinterAddress = std::variant<UsbPrinterAddress, NetworkPrinterAddress>;

// Lower-cases ASCII A-Z in UTF-8 text and keeps every other byte. Compared
// with plain ASCII words, this is full Unicode lower-casing but for two code
// points, the only ones outside A-Z whose lower case is plain ASCII: U+212A
// KELVIN SIGN (to "k") and U+0130 DOTTED CAPITAL I (to "i" and a combining
// dot, which can match no plain word).
std::string asciiLowerCase(std::string_view text);

// Lower-cases a connection type for comparison with "usb" and "network": as
// asciiLowerCase, and the Kelvin sign becomes "k", so the result equals a
// plain word exactly when the full Unicode lower case would.
std::string lowerCaseConnectionType(std::string_view text);

// The USB device a request names by its vendor_id and product_id, for a
// connection of kind `kind` ("USB", "serial"): fails with "Missing vendor_id
// for KIND connection" or "Missing product_id for KIND connection", in that
// order of checking.
std::expected<UsbPrinterAddress, Failure> usbDeviceOf(
    std::optional<std::uint16_t> vendorId, std::optional<std::uint16_t> productId, std::string_view kind);

// Chooses the printer from a request's members. The network host is
// `ipAddress`, or `defaultHost` when it is not given (an empty text is kept as
// given). Fails with "Invalid connection type", "Missing vendor_id for USB
// connection" or "Missing product_id for USB connection", in that order of
// checking.
std::expected<PrinterAddress, Failure> choosePrinter(std::string_view connectionType, std::optional<std::string> const& ipAddress,
    std::optional<std::uint16_t> vendorId, std::optional<std::uint16_t> productId, std::string const& defaultHost, std::uint16_t networkPort);

}
