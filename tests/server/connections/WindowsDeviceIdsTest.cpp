/*
 * Feeds id, location, GUID and multi-string texts to the parsers and compares the results with
 * tables of expected values. The inputs are plain strings, so no device is needed. Text that does
 * not fit a form must give an empty optional, not a partial value. Where a result is dereferenced,
 * its presence is asserted first, which ends the test instead of reading an empty optional.
 */
#include "WindowsDeviceIds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pexolin;

namespace {

// Cuts each wide character down to one char, which keeps the text only for ASCII such as the ids
// here. It serves the failure messages; the comparisons use the wide text.
std::string narrow(std::wstring_view text)
{
    return std::string(text.begin(), text.end());
}

}

// Runs the same text through both parsers. They agree on vendor and product but not on what may
// follow: "&REV_0100" still yields ids as a hardware id and is refused as an instance id. Letter
// case is ignored, and both numbers need exactly four hex digits.
TEST(WindowsDeviceIds, ReadsVendorAndProductByOneRuleInInstanceAndHardwareIds)
{
    struct Case {
        std::wstring id;
        // Expected from the hardware id reader in every row, and from the instance id parser only
        // where that one accepts the text.
        std::optional<UsbIds> ids;
        std::optional<std::uint8_t> interfaceNumber; // of an instance id
        bool instance;                               // reads as a device instance id
    } const cases[] = {
        { L"USB\\VID_04B8&PID_0E15\\5&1A2B3C&0&2", UsbIds { 0x04B8, 0x0E15 }, std::nullopt, true },
        { L"usb\\vid_0dd4&pid_0186\\ABC", UsbIds { 0x0DD4, 0x0186 }, std::nullopt, true },
        { L"USB\\VID_0416&PID_5011&MI_01\\6&2&0001", UsbIds { 0x0416, 0x5011 }, std::uint8_t(1), true },
        { L"USB\\VID_04B8&PID_0E15", UsbIds { 0x04B8, 0x0E15 }, std::nullopt, true },
        // Hardware ids carry more fields; an instance id never does.
        { L"USB\\VID_04B8&PID_0E15&REV_0100", UsbIds { 0x04B8, 0x0E15 }, std::nullopt, false },
        { L"USB\\VID_04B8&PID_0E15&MI_X1\\1", UsbIds { 0x04B8, 0x0E15 }, std::nullopt, false },
        { L"USB\\VID_04B8&PID_0E150\\1", std::nullopt, std::nullopt, false }, // five digits
        { L"USB\\VID_04B8&PID_0E1", std::nullopt, std::nullopt, false },      // three
        { L"USB\\VID_04G8&PID_0E15\\1", std::nullopt, std::nullopt, false },
        { L"USB\\VID_04B8\\1", std::nullopt, std::nullopt, false },
        { L"USB\\VID_04B8", std::nullopt, std::nullopt, false },
        { L"USB\\ROOT_HUB30\\4&1&0", std::nullopt, std::nullopt, false },
        { L"HID\\VID_046D&PID_C52B\\7&1", std::nullopt, std::nullopt, false },
        { L"", std::nullopt, std::nullopt, false },
    };
    for (auto const& c : cases) {
        // A list of one, so the result can come from this id alone.
        std::vector<std::wstring> const hardware { c.id };
        EXPECT_EQ(usbIdsFromHardwareIds(hardware), c.ids) << narrow(c.id);
        auto const instance = parseUsbInstanceId(c.id);
        ASSERT_EQ(instance.has_value(), c.instance) << narrow(c.id);
        if (instance) {
            EXPECT_EQ(instance->ids, c.ids) << narrow(c.id);
            // "MI_01" gives 1; an instance id without that field gives no number, which is not the
            // same as interface 0.
            EXPECT_EQ(instance->interfaceNumber, c.interfaceNumber) << narrow(c.id);
        }
    }
}

// The reader goes through the list in order and skips ids that do not parse: with "PID_0E150"
// first and "PID_0202" second, the second supplies the result. The FTDIBUS form counts as well,
// but needs both fields. The Bluetooth id has VID and PID in another notation and gives nothing.
TEST(WindowsDeviceIds, FindsTheUsbIdsAmongADevicesHardwareIds)
{
    struct Case {
        std::vector<std::wstring> ids;
        std::optional<UsbIds> usb;
    } const cases[] = {
        { { L"USB\\VID_04B8&PID_0E15&REV_0100", L"USB\\VID_04B8&PID_0E15" }, UsbIds { 0x04B8, 0x0E15 } },
        { { L"usb\\vid_067b&pid_2303" }, UsbIds { 0x067B, 0x2303 } },
        { { L"USB\\VID_0416&PID_5011&MI_00" }, UsbIds { 0x0416, 0x5011 } }, // one function of a composite printer
        { { L"FTDIBUS\\COMPORT&VID_0403&PID_6001" }, UsbIds { 0x0403, 0x6001 } },
        { { L"FTDIBUS\\COMPORT&VID_0403" }, std::nullopt },
        { { L"USB\\VID_04B8&PID_0E150", L"USB\\VID_04B8&PID_0202" }, UsbIds { 0x04B8, 0x0202 } }, // the first that reads
        { { L"ACPI\\PNP0501", L"*PNP0501" }, std::nullopt },                                      // on-board port
        { { L"BTHENUM\\{00001101-0000-1000-8000-00805f9b34fb}_VID&0001005d_PID&223b" }, std::nullopt },
        { {}, std::nullopt },
    };
    // The empty list has no first id to show, so the message uses a fixed word instead of reading
    // ids[0].
    for (auto const& c : cases)
        EXPECT_EQ(usbIdsFromHardwareIds(c.ids), c.usb) << (c.ids.empty() ? std::string("(none)") : narrow(c.ids[0]));
}

TEST(WindowsDeviceIds, ReadsClassesLocationsAndGuids)
{
    // Class 0 is a real result and differs from no result: "DevClass_00" gives 0, while a list
    // without the wanted prefix gives nothing. The number must have exactly two hex digits, so
    // "Class_7" and "Class_070" are both refused.
    struct ClassCase {
        std::vector<std::wstring> compatible;
        std::wstring_view prefix;
        std::optional<std::uint8_t> found;
    } const classes[] = {
        { { L"USB\\Class_07&SubClass_01&Prot_02", L"USB\\Class_07&SubClass_01", L"USB\\Class_07" }, L"Class", 7 },
        { { L"USB\\Class_07&SubClass_01&Prot_02" }, L"DevClass", std::nullopt },
        { { L"USB\\DevClass_00&SubClass_00&Prot_00", L"USB\\DevClass_00", L"USB\\COMPOSITE" }, L"DevClass", 0 },
        { { L"USB\\DevClass_FF&SubClass_FF", L"USB\\Class_07" }, L"DevClass", 0xFF },
        { { L"usb\\class_ff" }, L"Class", 0xFF },
        { { L"USB\\Class_7" }, L"Class", std::nullopt },
        { { L"USB\\Class_070" }, L"Class", std::nullopt },
        { {}, L"Class", std::nullopt },
    };
    for (auto const& c : classes)
        EXPECT_EQ(classFromCompatibleIds(c.compatible, c.prefix), c.found) << narrow(c.prefix);

    struct LocationCase {
        std::wstring text;
        // Hub first, then port, the reverse of their order in the text: "Port_#0002.Hub_#0003" is
        // (3, 2). The digits are decimal, so "0011" is 11, and leading zeros are optional.
        std::optional<std::pair<int, int>> hubAndPort;
    } const locations[] = {
        { L"Port_#0002.Hub_#0003", std::pair(3, 2) },
        { L"Port_#0011.Hub_#0001", std::pair(1, 11) },
        { L"port_#1.hub_#2", std::pair(2, 1) },
        { L"Port_#0002.Hub_#0300", std::nullopt },
        { L"Port_#0002", std::nullopt },
        { L"0000.0014.0000.001.000.000.000.000.000", std::nullopt },
        { L"", std::nullopt },
    };
    for (auto const& c : locations) {
        auto const location = parseUsbLocation(c.text);
        // Both sides agree on presence after this, so the expected pair can be read whenever a
        // location was parsed.
        ASSERT_EQ(location.has_value(), c.hubAndPort.has_value()) << narrow(c.text);
        if (location) {
            EXPECT_EQ(location->hub, c.hubAndPort->first);
            EXPECT_EQ(location->port, c.hubAndPort->second);
        }
    }

    // The first three groups are numbers; the last two, "901f" and "00c04fb951ed", become the
    // eight bytes in the order written.
    GuidFields const usbDevice { 0xA5DCBF10, 0x6530, 0x11D2, { 0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED } };
    // A valid row has to give the one value above, whatever its letter case. The refused rows lack
    // the braces, have a dash in the wrong place at the right length, or contain a letter that is
    // not a hex digit.
    struct GuidCase {
        std::wstring text;
        bool valid;
    } const guids[] = {
        { L"{a5dcbf10-6530-11d2-901f-00c04fb951ed}", true },
        { L"{A5DCBF10-6530-11D2-901F-00C04FB951ED}", true },
        { L"a5dcbf10-6530-11d2-901f-00c04fb951ed", false },
        { L"{a5dcbf10-6530-11d2-901f00c04fb951ed-}", false },
        { L"{a5dcbf10-6530-11d2-901f-00c04fb951eg}", false },
        { L"", false },
    };
    for (auto const& c : guids)
        EXPECT_EQ(parseGuid(c.text), c.valid ? std::optional(usbDevice) : std::nullopt) << narrow(c.text);
}

TEST(WindowsDeviceIds, SplitsMultiStringsUpToTheEmptyString)
{
    using namespace std::string_literals;
    struct Case {
        char const* name;
        // Built with the s suffix, which keeps the embedded NULs. From a bare literal the string
        // would end at the first one, and "COM3\0COM4" would shrink to "COM3".
        std::wstring buffer;
        // The end of the buffer also ends a string, so "CO" without its NUL is still returned.
        std::vector<std::wstring> strings;
    } const cases[] = {
        { "two strings", L"COM3\0COM4\0\0"s, { L"COM3", L"COM4" } },
        { "an empty string ends the list", L"COM3\0\0COM4\0\0"s, { L"COM3" } },
        { "cut short after a string", L"COM3\0COM4\0"s, { L"COM3", L"COM4" } },
        { "cut short inside a string", L"COM3\0CO"s, { L"COM3", L"CO" } },
        { "empty list", L"\0"s, {} },
        { "no buffer", L""s, {} },
    };
    for (auto const& c : cases)
        EXPECT_EQ(splitMultiString(c.buffer), c.strings) << c.name;
}
