#pragma once

#include "Failure.h"
#include "PrinterChoice.h"
#include "PrinterStatus.h"
#include "Transports.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pexolin {

// A printer behind the serial port that belongs to this USB device.
struct SerialPrinterAddress {
    std::uint16_t vendorId {};
    std::uint16_t productId {};
};

using StatusTarget = std::variant<UsbPrinterAddress, NetworkPrinterAddress, SerialPrinterAddress>;

// Chooses the printer to ask from a request's members, which name a printer as
// the drawer's do. "usb" and "network" as for the drawer (`choosePrinter`), with its defaults and missing-identifier
// messages; "serial" names the serial port of the USB device given by both
// identifiers ("Missing vendor_id for serial connection", "Missing product_id
// for serial connection"); "spooler" fails with "cannot read status through
// the system spooler"; anything else with "Invalid connection type".
std::expected<StatusTarget, Failure> chooseStatusTarget(std::string_view connectionType, std::optional<std::string> const& ipAddress,
    std::optional<std::uint16_t> vendorId, std::optional<std::uint16_t> productId, std::string const& defaultHost, std::uint16_t networkPort);

// Opens a link to the printer, asks DLE EOT 1 to 4 and closes the link, on
// every path. Blocking: runs on the blocking-task pool. Open failures read
// "Failed to open USB driver: " (or network, serial) followed by the
// transport's display text, since a client needs the reason to act on it.
std::expected<PrinterStatus, Failure> queryPrinterStatus(StatusTarget const& target, Transports const& transports);

}
