/*
 * Turns raw descriptor bytes into typed values without touching a device. One walk cuts a
 * configuration set into length-checked views, and the interface summary is built on that walk;
 * the device descriptor is read separately at fixed offsets. The views point into the caller's
 * bytes, which must outlive them.
 */
#include "UsbDescriptors.h"

#include <algorithm>

namespace pexolin {

namespace {

constexpr std::size_t interfaceDescriptorLength = 9;
constexpr std::size_t configurationHeaderLength = 9;

}

std::vector<UsbDescriptorView> configurationDescriptors(Bytes config)
{
    std::vector<UsbDescriptorView> descriptors;
    for (std::size_t offset = 0; offset + 2 <= config.size();) {
        std::uint8_t const length = config[offset];
        // With 12 bytes in all, offset 9 and a length byte of 7, 16 is past the end and only the
        // header is kept.
        if (length < 2 || offset + length > config.size())
            break;
        descriptors.push_back({ config[offset + 1], config.subspan(offset, length) });
        offset += length;
    }
    return descriptors;
}

UsbConfigurationSummary summarizeConfiguration(Bytes config)
{
    UsbConfigurationSummary summary;
    if (config.size() >= configurationHeaderLength)
        summary.value = config[5];
    for (auto const& descriptor : configurationDescriptors(config)) {
        if (descriptor.type != usbInterfaceDescriptorType || descriptor.bytes.size() < interfaceDescriptorLength)
            continue;
        std::uint8_t const number = descriptor.bytes[2];
        std::uint8_t const interfaceClass = descriptor.bytes[5];
        // Alternate settings repeat their interface number: number 0 with class 7, then number 0
        // with class 255, becomes one entry with two classes.
        auto same = std::ranges::find_if(summary.interfaces, [&](UsbInterfaceSummary const& known) { return known.number == number; });
        if (same == summary.interfaces.end())
            summary.interfaces.push_back({ number, { interfaceClass } });
        else
            same->alternateClasses.push_back(interfaceClass);
    }
    return summary;
}

std::optional<UsbDeviceDescriptor> parseDeviceDescriptor(Bytes bytes)
{
    if (bytes.size() < usbDeviceDescriptorLength || bytes[1] != usbDeviceDescriptorType)
        return std::nullopt;
    // Two-byte fields arrive low byte first: 0x34 0x12 is 0x1234.
    return UsbDeviceDescriptor { bytes[4], static_cast<std::uint16_t>(bytes[8] | (bytes[9] << 8)),
        static_cast<std::uint16_t>(bytes[10] | (bytes[11] << 8)), bytes[14], bytes[15], bytes[16] };
}

}
