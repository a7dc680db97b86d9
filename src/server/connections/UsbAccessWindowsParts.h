#pragma once

// The pieces the USB files of the Windows build share (built on Windows only):
// UsbAccessWindowsListing.cpp reads the configuration manager,
// UsbAccessWindowsWinUsb.cpp opens devices and moves bytes through WinUSB, and
// UsbAccessWindows.cpp puts them together as a UsbAccess. Nothing outside
// these files includes this header.

#include "UsbAccessWindows.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pexolin {

// The instance ids of the present devices the USB enumerator knows, whole
// devices and their functions alike, in the configuration manager's order.
// Fails with the configuration manager's error code.
std::expected<std::vector<std::wstring>, DeviceError> listUsbInstanceIds(WindowsUsbCalls& calls);

// Everything the configuration manager knows about the device `instanceId`
// names (ids as read from it).
WindowsUsbNode describeNode(WindowsUsbCalls& calls, std::wstring instanceId, UsbIds ids);

// Opens the node's interface path and starts WinUSB on it. Fails with the
// system's text, or says which driver holds a device WinUSB cannot drive.
// Nothing stays open after a failure.
std::expected<std::unique_ptr<UsbOpenDevice>, DeviceError> openWinUsbDevice(WindowsUsbCalls& calls, WindowsUsbNode const& node);

// What a device bound to WinUSB says of itself once opened: its device
// descriptor and, when asked for, its active configuration descriptor, each
// empty when it could not be read. The device is closed again before this returns.
struct WinUsbSelfDescription {
    std::optional<UsbDeviceDescriptor> device;
    std::optional<std::vector<std::uint8_t>> configuration;
};
enum class WithConfiguration {
    No,
    Yes,
};
WinUsbSelfDescription readWinUsbSelfDescription(WindowsUsbCalls& calls, WindowsUsbNode const& node, WithConfiguration withConfiguration);

}
