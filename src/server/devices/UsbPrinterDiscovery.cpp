/*
 * Walks the attached USB devices, keeps those that declare the printer class on the device or on
 * an interface, and builds one entry for each from its descriptors. Classification works on the
 * unopened device; only a device found to be a printer is opened, to read its texts. A printer
 * that cannot be opened or answers badly is still listed, with fallback texts for what is missing.
 * The first language a device offers is used for all its strings.
 */
#include "UsbPrinterDiscovery.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace pexolin {

namespace {

constexpr std::uint8_t printerClass = 7;
constexpr std::uint8_t standardDeviceIn = 0x80;
constexpr std::uint8_t getDescriptor = 6;
// The descriptor type sits in the high byte; the low byte takes the string's index, and index 0
// asks for the language list.
constexpr std::uint16_t stringDescriptor = 0x0300;
// bLength is a single byte, so no string descriptor can be longer than this.
constexpr std::uint16_t replyBufferSize = 255;
constexpr std::chrono::milliseconds requestTimeout { 3000 };

constexpr std::string_view unknownManufacturer = "Unknown";
constexpr std::string_view unopenableManufacturer = "Unknown (Permission denied)";
constexpr std::string_view unknownProduct = "USB Printer";
constexpr std::string_view unknownSerialNumber = "N/A";

// A string descriptor reply is only trusted when its own bLength agrees with
// what arrived and the body holds whole UTF-16 units.
bool isValidStringReply(std::vector<std::uint8_t> const& reply)
{
    // The size test comes first, so an empty reply never reaches reply[0]. A reply of 10 bytes
    // must start with 10.
    return reply.size() >= 2 && reply.size() % 2 == 0 && reply[0] == reply.size();
}

// A device whose configuration cannot be read is not listed: nothing says it is a printer.
bool isPrinter(UsbDevice& device, UsbDeviceDescriptor const& descriptor)
{
    if (descriptor.deviceClass == printerClass)
        return true;
    auto config = device.activeConfiguration();
    if (!config)
        return false;
    // A device may leave its class to its interfaces; one alternate setting of the printer class
    // is enough.
    return std::ranges::any_of(config->interfaces, [](UsbInterfaceSummary const& interface) {
        return std::ranges::find(interface.alternateClasses, printerClass) != interface.alternateClasses.end();
    });
}

std::optional<std::uint16_t> firstLanguage(UsbOpenDevice& device)
{
    auto reply = device.controlIn(standardDeviceIn, getDescriptor, stringDescriptor, 0, replyBufferSize, requestTimeout);
    // Two bytes are a well-formed header with no language after it.
    if (!reply || !isValidStringReply(*reply) || reply->size() == 2)
        return std::nullopt;
    // Language codes are little-endian: 09 04 reads as 0x0409.
    return static_cast<std::uint16_t>((*reply)[2] | ((*reply)[3] << 8));
}

std::string readString(UsbOpenDevice& device, std::uint8_t index, std::uint16_t language, std::string_view fallback)
{
    // Index 0 means the device has no such string; requesting it would bring the language list
    // instead of text.
    if (index == 0)
        return std::string(fallback);
    auto reply = device.controlIn(standardDeviceIn, getDescriptor, stringDescriptor | index, language, replyBufferSize, requestTimeout);
    if (!reply || !isValidStringReply(*reply))
        return std::string(fallback);
    // Skips the length and type bytes. A reply with nothing after them decodes to an empty string,
    // which is kept and not replaced by the fallback.
    auto text = decodeUtf16Le(std::span(*reply).subspan(2));
    return text ? std::move(*text) : std::string(fallback);
}

}

std::optional<std::string> decodeUtf16Le(std::span<std::uint8_t const> bytes)
{
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    std::string text;
    // Only a starting size: units from 0x0800 up take three bytes in UTF-8 for two in UTF-16.
    text.reserve(bytes.size());
    auto unitAt = [&](std::size_t i) { return static_cast<char32_t>(bytes[i] | (bytes[i + 1] << 8)); };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t code = unitAt(i);
        // A low surrogate met here is unpaired, since a valid pair is consumed whole below.
        if (code >= 0xDC00 && code <= 0xDFFF)
            return std::nullopt;
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (i + 2 >= bytes.size())
                return std::nullopt;
            char32_t low = unitAt(i + 2);
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        if (code < 0x80) {
            text += static_cast<char>(code);
        } else if (code < 0x800) {
            text += static_cast<char>(0xC0 | (code >> 6));
            text += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            // Splits the code into 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
            text += static_cast<char>(0xE0 | (code >> 12));
            text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (code >> 18));
            text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return text;
}

UsbPrinterList listUsbPrinters(UsbAccess& access)
{
    UsbPrinterList list;
    auto devices = access.devices();
    if (!devices)
        return list;
    for (auto& device : *devices) {
        // A device without a readable descriptor is passed over, so it does not hide the ones
        // after it.
        auto descriptor = device->deviceDescriptor();
        if (!descriptor)
            continue;
        if (!isPrinter(*device, *descriptor))
            continue;

        UsbPrinter entry;
        entry.bus_number = device->busNumber();
        entry.device_address = device->deviceAddress();
        // The identifiers are reported in decimal: 0x04B8 becomes "1208".
        entry.vendor_id = std::to_string(descriptor->vendorId);
        entry.product_id = std::to_string(descriptor->productId);

        auto opened = device->open();
        if (!opened) {
            entry.manufacturer = unopenableManufacturer;
            entry.product = unknownProduct;
            entry.serial_number = unknownSerialNumber;
        } else if (auto language = firstLanguage(**opened); !language) {
            entry.manufacturer = unknownManufacturer;
            entry.product = unknownProduct;
            entry.serial_number = unknownSerialNumber;
        } else {
            // Each string falls back on its own, so one bad reply does not cost the other two.
            entry.manufacturer = readString(**opened, descriptor->manufacturerIndex, *language, unknownManufacturer);
            entry.product = readString(**opened, descriptor->productIndex, *language, unknownProduct);
            entry.serial_number = readString(**opened, descriptor->serialNumberIndex, *language, unknownSerialNumber);
        }
        // `opened` closes the device here, before the next one is looked at.
        list.printers.push_back(std::move(entry));
    }
    return list;
}

UsbPrinterList listUsbPrinters()
{
    auto access = UsbAccess::system();
    if (!access)
        return {};
    return listUsbPrinters(**access);
}

}
