#pragma once

// The serial port list of the Windows build (built on Windows only). Listing
// asks the system; the rest is pure, so tests can feed it what a till reports.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pexolin {

struct UsbPortIds {
    std::uint16_t vendorId {};
    std::uint16_t productId {};
    bool operator==(UsbPortIds const&) const = default;
};

struct WindowsSerialPort {
    std::string portName; // "COM3"
    // Set for ports that belong to a USB device; on-board, Bluetooth and
    // virtual ports have none.
    std::optional<UsbPortIds> usb;
};

// The USB identifiers among a device's hardware identifiers:
// "USB\VID_04B8&PID_0E15&REV_0100" (a CDC or vendor adapter) or
// "FTDIBUS\COMPORT&VID_0403&PID_6001" (FTDI's own driver). Empty for every
// other bus.
std::optional<UsbPortIds> usbIdsFromHardwareIds(std::span<std::wstring const> hardwareIds);

// The name of the first port of a USB device with this pair, in list order.
std::optional<std::string> chooseSerialPort(std::span<WindowsSerialPort const> ports, std::uint16_t vendorId, std::uint16_t productId);

// The present devices of the Ports and Modem classes with their PortName and
// USB identifiers, then the ports named under HARDWARE\DEVICEMAP\SERIALCOMM
// that SetupAPI did not list (without identifiers: the map names only the
// port). Empty when neither can be read.
std::optional<std::vector<WindowsSerialPort>> listWindowsSerialPorts();

}
