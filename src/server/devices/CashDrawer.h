#pragma once

#include "Failure.h"
#include "PrinterChoice.h"
#include "Transports.h"

#include <array>
#include <cstdint>
#include <expected>

namespace pexolin {

// ESC p 0 25 250: a pulse on kick-out connector pin 2, 50 ms on, 500 ms off.
inline constexpr std::array<std::uint8_t, 5> drawerKickPulse { 0x1B, 0x70, 0x00, 0x19, 0xFA };

// The drawer is reached like a printer (`choosePrinter`), over USB or the
// network only. Opens the sink, writes the pulse in one write and closes the sink again, on
// every path. Blocking: runs on the blocking-task pool. Fails with "Failed to
// open USB driver" / "Failed to open network driver" (the DeviceError as the
// cause) or with the write's DeviceError as its display text.
std::expected<void, Failure> openDrawer(PrinterAddress const& printer, Transports const& transports);

}
