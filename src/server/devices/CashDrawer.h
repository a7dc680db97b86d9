#pragma once

#include "Failure.h"
#include "PrinterChoice.h"
#include "Records.h"
#include "Transports.h"

#include <array>
#include <cstdint>
#include <expected>
#include <string>

namespace pexolin {

// ESC p 0 25 250: a pulse on kick-out connector pin 2, 50 ms on, 500 ms off.
inline constexpr std::array<std::uint8_t, 5> drawerKickPulse { 0x1B, 0x70, 0x00, 0x19, 0xFA };

// The drawer is reached like a printer, over USB or the network only.
using UsbDrawerJob = UsbPrinterAddress;
using NetworkDrawerJob = NetworkPrinterAddress;
using DrawerJob = PrinterAddress;

// Chooses the transport for a request. The network host is `ip_address`, or
// `defaultHost` when the member is absent (an empty text is kept as given).
// Fails with "Invalid connection type", "Missing vendor_id for USB connection"
// or "Missing product_id for USB connection", in that order of checking.
std::expected<DrawerJob, Failure> chooseDrawerJob(DrawerRequest const& request, std::string const& defaultHost, std::uint16_t networkPort);

// Opens the sink, writes the pulse in one write and closes the sink again, on
// every path. Blocking: runs on the blocking-task pool. Fails with "Failed to
// open USB driver" / "Failed to open network driver" (the DeviceError as the
// cause) or with the write's DeviceError as its display text.
std::expected<void, Failure> openDrawer(DrawerJob const& job, Transports const& transports);

// The reply's status text for an outcome.
std::string drawerStatus(std::expected<void, Failure> const& outcome);

}
