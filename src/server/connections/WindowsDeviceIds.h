#pragma once

// The texts Windows names devices with, read without Windows: device instance
// and hardware identifiers, compatible identifiers, location texts, interface
// class GUIDs and the NUL-separated lists they come in. The configuration
// manager, SetupAPI and the registry hand these out; the files that call them
// (UsbAccessWindows*, SerialPortWindows) read them here, so one rule reads a
// vendor/product pair wherever it appears.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolin {

struct UsbIds {
    std::uint16_t vendorId {};
    std::uint16_t productId {};
    bool operator==(UsbIds const&) const = default;
};

// "VID_vvvv&PID_pppp" at the start of `text`, compared without regard to
// case: exactly four hex digits each, the product's followed by the end of
// the text or the next field ('&', '\\' or '+'). Empty for anything else.
std::optional<UsbIds> parseUsbIds(std::wstring_view text);

struct UsbInstanceId {
    UsbIds ids;
    // The "&MI_nn" part of an interface of a composite device.
    std::optional<std::uint8_t> interfaceNumber;
};

// "USB\VID_04B8&PID_0E15\5&1a2b3c&0&2" or "USB\VID_04B8&PID_0E15&MI_01\…";
// empty for anything else (root hubs, other enumerators, bad hex, other
// fields such as "&REV_0100", which only hardware identifiers carry).
std::optional<UsbInstanceId> parseUsbInstanceId(std::wstring_view instanceId);

// The USB identifiers among a device's hardware identifiers:
// "USB\VID_04B8&PID_0E15&REV_0100" (a CDC or vendor adapter) or
// "FTDIBUS\COMPORT&VID_0403&PID_6001" (FTDI's own driver). Empty for every
// other bus.
std::optional<UsbIds> usbIdsFromHardwareIds(std::span<std::wstring const> hardwareIds);

// The xx of the first "USB\<prefix>_xx" among the compatible identifiers
// (prefix "DevClass" or "Class"), compared without regard to case.
std::optional<std::uint8_t> classFromCompatibleIds(std::span<std::wstring const> compatibleIds, std::wstring_view prefix);

// "Port_#0002.Hub_#0003" → {hub 3, port 2}; empty when it does not read so.
struct UsbLocation {
    std::uint8_t hub {};
    std::uint8_t port {};
};
std::optional<UsbLocation> parseUsbLocation(std::wstring_view locationInformation);

// A GUID's fields, laid out as Windows' GUID has them.
struct GuidFields {
    std::uint32_t data1 {};
    std::uint16_t data2 {};
    std::uint16_t data3 {};
    std::array<std::uint8_t, 8> data4 {};
    bool operator==(GuidFields const&) const = default;
};

// "{a5dcbf10-6530-11d2-901f-00c04fb951ed}" → its fields; empty when it does not read so.
std::optional<GuidFields> parseGuid(std::wstring_view text);

// A REG_MULTI_SZ or configuration-manager list: strings each ending in NUL,
// the list ending in an empty string. A buffer cut short still yields the
// strings it holds, the last one up to the end of the buffer.
std::vector<std::wstring> splitMultiString(std::span<wchar_t const> buffer);

}
