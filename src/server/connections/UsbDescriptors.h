#pragma once

// The bytes USB devices describe themselves with, read the same way whatever
// stack fetched them (libusb here, WinUSB on Windows).

#include "PrinterSink.h"
#include "UsbAccess.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace pexolin {

constexpr std::uint8_t usbDeviceDescriptorType = 1;
constexpr std::uint8_t usbConfigurationDescriptorType = 2;
constexpr std::uint8_t usbInterfaceDescriptorType = 4;
constexpr std::uint8_t usbEndpointDescriptorType = 5;
constexpr std::size_t usbDeviceDescriptorLength = 18;

// One descriptor inside a configuration descriptor: its type and all of its
// bytes, the length byte first.
struct UsbDescriptorView {
    std::uint8_t type {};
    Bytes bytes;
};

// The descriptors of a raw configuration descriptor (the configuration header
// included), in order. A length below two would never advance and a length
// running past the end is cut off: either ends the walk, keeping what came
// before, since a device that sends such bytes is believed no further.
std::vector<UsbDescriptorView> configurationDescriptors(Bytes config);

// The interfaces of a raw configuration descriptor, in descriptor order, with
// the class of each alternate setting. Interface descriptors shorter than
// their nine bytes are passed over.
UsbConfigurationSummary summarizeConfiguration(Bytes config);

// A device descriptor as the device sends it; empty when it is shorter than
// its 18 bytes or of another type.
std::optional<UsbDeviceDescriptor> parseDeviceDescriptor(Bytes bytes);

}
