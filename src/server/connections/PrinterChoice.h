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

// Lower-cases a connection type for comparison with "usb" and "network".
// ASCII A-Z become a-z, and U+212A KELVIN SIGN becomes "k": the only code
// points outside A-Z whose full Unicode lower case is plain ASCII are that
// sign and U+0130 (whose lower case is "i" plus a combining dot, which can
// match neither word). Every other byte is kept, so the result equals "usb"
// or "network" exactly when the full Unicode lower case would.
std::string lowerCaseConnectionType(std::string_view text);

// Chooses the printer from a request's members. The network host is
// `ipAddress`, or `defaultHost` when it is not given (an empty text is kept as
// given). Fails with "Invalid connection type", "Missing vendor_id for USB
// connection" or "Missing product_id for USB connection", in that order of
// checking.
std::expected<PrinterAddress, Failure> choosePrinter(std::string_view connectionType, std::optional<std::string> const& ipAddress,
    std::optional<std::uint16_t> vendorId, std::optional<std::uint16_t> productId, std::string const& defaultHost, std::uint16_t networkPort);

}
