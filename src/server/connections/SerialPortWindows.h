#pragma once

// The serial port list of the Windows build (built on Windows only). Listing
// asks the system; the identifiers are read by WindowsDeviceIds, and the
// choice is pure, so tests can feed it what a till reports.

#include "WindowsDeviceIds.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pexolin {

struct WindowsSerialPort {
    std::string portName; // "COM3"
    // Set for ports that belong to a USB device; on-board, Bluetooth and
    // virtual ports have none.
    std::optional<UsbIds> usb;
};

// The name of the first port of a USB device with this pair, in list order.
std::optional<std::string> chooseSerialPort(std::span<WindowsSerialPort const> ports, std::uint16_t vendorId, std::uint16_t productId);

// The present devices of the Ports and Modem classes with their PortName and
// USB identifiers, then the ports named under HARDWARE\DEVICEMAP\SERIALCOMM
// that SetupAPI did not list (without identifiers: the map names only the
// port). Empty when neither can be read.
std::optional<std::vector<WindowsSerialPort>> listWindowsSerialPorts();

}
