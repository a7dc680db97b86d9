/*
 * Parses the texts Windows describes devices with into numbers: vendor and product ids, interface
 * numbers, classes, hub and port positions, and GUIDs. It works on text alone and makes no system
 * calls. Instance ids and hardware ids both pass through parseUsbIds, which leans on one strict
 * hex reader and a check of what follows the digits. Parsers of a single text give nothing at the
 * first mismatch, never a partial value, while those given a list move on to the next entry.
 */
#include "WindowsDeviceIds.h"

#include <algorithm>
#include <cwctype>

namespace pexolin {

namespace {

// The sizes are compared first because std::equal reads as many characters from `b` as `a` holds.
bool equalsIgnoringCase(std::wstring_view a, std::wstring_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

bool startsWithIgnoringCase(std::wstring_view text, std::wstring_view prefix)
{
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// Exactly `digits` hex digits at the start of `text`.
std::optional<std::uint32_t> hexPrefix(std::wstring_view text, std::size_t digits)
{
    if (text.size() < digits)
        return std::nullopt;
    std::uint32_t value = 0;
    for (wchar_t const c : text.substr(0, digits)) {
        std::uint32_t digit = 0;
        if (c >= L'0' && c <= L'9')
            digit = static_cast<std::uint32_t>(c - L'0');
        else if (c >= L'a' && c <= L'f')
            digit = static_cast<std::uint32_t>(c - L'a' + 10);
        else if (c >= L'A' && c <= L'F')
            digit = static_cast<std::uint32_t>(c - L'A' + 10);
        else
            return std::nullopt;
        // "0403" runs through 0, 4, 64 and 1027. Eight digits, the most a caller here asks for,
        // just fill the 32 bits.
        value = value * 16 + digit;
    }
    return value;
}

std::optional<unsigned> decimal(std::wstring_view text)
{
    // Five digits reach 99999 at most, so the sum below cannot overflow; callers check their own
    // narrower range.
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (wchar_t const c : text) {
        if (c < L'0' || c > L'9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - L'0');
    }
    return value;
}

// Keeps a longer run of digits from passing as an id: in VID_0403&PID_60010 a 0 follows the four
// product digits, so the text is refused.
bool endsField(std::wstring_view rest)
{
    return rest.empty() || rest.front() == L'&' || rest.front() == L'\\' || rest.front() == L'+';
}

constexpr std::size_t idsLength = 17; // VID_vvvv&PID_pppp

}

std::optional<UsbIds> parseUsbIds(std::wstring_view text)
{
    // The length test must come before substr(8), which throws when the text is shorter than that.
    // Vendor digits start at 4, "&PID_" at 8 and product digits at 13.
    if (!startsWithIgnoringCase(text, L"VID_") || text.size() < idsLength || !startsWithIgnoringCase(text.substr(8), L"&PID_"))
        return std::nullopt;
    auto const vendor = hexPrefix(text.substr(4), 4);
    auto const product = hexPrefix(text.substr(13), 4);
    if (!vendor || !product || !endsField(text.substr(idsLength)))
        return std::nullopt;
    return UsbIds { static_cast<std::uint16_t>(*vendor), static_cast<std::uint16_t>(*product) };
}

// USB\VID_0403&PID_6001&MI_0A\x gives 0x0403, 0x6001 and interface 10, as the number is hex.
// Without an &MI_ part the interface number stays empty.
std::optional<UsbInstanceId> parseUsbInstanceId(std::wstring_view id)
{
    // USB\VID_vvvv&PID_pppp[&MI_nn]\instance
    constexpr std::wstring_view bus = L"USB\\";
    if (!startsWithIgnoringCase(id, bus))
        return std::nullopt;
    id.remove_prefix(bus.size());
    // parseUsbIds also lets a + or any & part follow the product. The last test of this function
    // is stricter, so an id going on with &REV_0100 is refused here although its vendor and
    // product parse.
    auto const ids = parseUsbIds(id);
    if (!ids)
        return std::nullopt;
    id.remove_prefix(idsLength);
    UsbInstanceId parsed { *ids, std::nullopt };
    if (startsWithIgnoringCase(id, L"&MI_")) {
        auto const number = hexPrefix(id.substr(4), 2);
        if (!number)
            return std::nullopt;
        parsed.interfaceNumber = static_cast<std::uint8_t>(*number);
        id.remove_prefix(4 + 2);
    }
    // Whatever follows must start the instance part.
    if (!id.empty() && id.front() != L'\\')
        return std::nullopt;
    return parsed;
}

// The first entry that parses wins, so the order of the list decides; malformed entries and those
// of other buses are passed over.
std::optional<UsbIds> usbIdsFromHardwareIds(std::span<std::wstring const> hardwareIds)
{
    for (std::wstring_view id : hardwareIds) {
        if (startsWithIgnoringCase(id, L"USB\\")) {
            if (auto ids = parseUsbIds(id.substr(4)))
                return ids;
        } else if (startsWithIgnoringCase(id, L"FTDIBUS\\")) {
            // FTDIBUS\COMPORT&VID_0403&PID_6001
            auto const at = id.find(L"&VID_");
            if (at != std::wstring_view::npos) {
                // Skipping the ampersand leaves the text starting at VID_, as parseUsbIds expects.
                // A + after the product digits is accepted there too.
                if (auto ids = parseUsbIds(id.substr(at + 1)))
                    return ids;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::uint8_t> classFromCompatibleIds(std::span<std::wstring const> compatibleIds, std::wstring_view prefix)
{
    for (std::wstring_view rest : compatibleIds) {
        if (!startsWithIgnoringCase(rest, L"USB\\"))
            continue;
        rest.remove_prefix(4);
        // The underscore keeps a prefix from matching a longer word. Taking substr(0, 1) gives an
        // empty view when nothing follows the prefix, where indexing would read past the end.
        if (!startsWithIgnoringCase(rest, prefix) || rest.substr(prefix.size()).substr(0, 1) != L"_")
            continue;
        rest.remove_prefix(prefix.size() + 1);
        auto const value = hexPrefix(rest, 2);
        // With the prefix "Class", USB\Class_07&SubClass_01 gives 7, while Class_070 is passed
        // over because a third digit follows. A value from hexPrefix proves two characters are
        // there, so rest[2] is read only when a third exists.
        if (value && (rest.size() == 2 || rest[2] == L'&'))
            return static_cast<std::uint8_t>(*value);
    }
    return std::nullopt;
}

// Port_#0003.Hub_#0002 gives hub 2 and port 3; the text names the port first, the result the hub.
// Anything after the hub digits makes the text invalid.
std::optional<UsbLocation> parseUsbLocation(std::wstring_view text)
{
    constexpr std::wstring_view portPrefix = L"Port_#";
    constexpr std::wstring_view hubPrefix = L".Hub_#";
    if (!startsWithIgnoringCase(text, portPrefix))
        return std::nullopt;
    text.remove_prefix(portPrefix.size());
    auto const dot = text.find(L'.');
    if (dot == std::wstring_view::npos)
        return std::nullopt;
    auto const port = decimal(text.substr(0, dot));
    text.remove_prefix(dot);
    if (!port || !startsWithIgnoringCase(text, hubPrefix))
        return std::nullopt;
    auto const hub = decimal(text.substr(hubPrefix.size()));
    // decimal() lets up to 99999 through, and without this bound 256 would be narrowed to 0.
    if (!hub || *hub > 255 || *port > 255)
        return std::nullopt;
    return UsbLocation { static_cast<std::uint8_t>(*hub), static_cast<std::uint8_t>(*port) };
}

std::optional<GuidFields> parseGuid(std::wstring_view text)
{
    // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
    if (text.size() != 38 || text.front() != L'{' || text.back() != L'}')
        return std::nullopt;
    // With the braces gone, 36 characters remain, and the offsets below count from the first hex
    // digit.
    text = text.substr(1, 36);
    for (std::size_t const dash : { 8, 13, 18, 23 })
        if (text[dash] != L'-')
            return std::nullopt;
    auto const data1 = hexPrefix(text, 8);
    auto const data2 = hexPrefix(text.substr(9), 4);
    auto const data3 = hexPrefix(text.substr(14), 4);
    if (!data1 || !data2 || !data3)
        return std::nullopt;
    GuidFields guid { *data1, static_cast<std::uint16_t>(*data2), static_cast<std::uint16_t>(*data3), {} };
    // Each entry is where a two-digit byte starts; the step from 21 to 24 jumps the dash at 23.
    constexpr std::size_t byteAt[8] = { 19, 21, 24, 26, 28, 30, 32, 34 };
    for (std::size_t i = 0; i < 8; ++i) {
        auto const byte = hexPrefix(text.substr(byteAt[i]), 2);
        if (!byte)
            return std::nullopt;
        guid.data4[i] = static_cast<std::uint8_t>(*byte);
    }
    return guid;
}

// The characters a, null, b, c, null, null give "a" and "bc". An empty string ends the list, and a
// last string without its null runs to the end of the buffer. In that case `start` lands one past
// the size, which the loop test catches before indexing.
std::vector<std::wstring> splitMultiString(std::span<wchar_t const> buffer)
{
    std::vector<std::wstring> strings;
    std::size_t start = 0;
    while (start < buffer.size() && buffer[start] != L'\0') {
        auto const end = std::find(buffer.begin() + static_cast<std::ptrdiff_t>(start), buffer.end(), L'\0');
        auto const stop = static_cast<std::size_t>(end - buffer.begin());
        strings.emplace_back(buffer.data() + start, stop - start);
        start = stop + 1;
    }
    return strings;
}

}
