/*
 * Checks the Windows USB access against a fake whose devices are scripted by each test and record
 * what is done to them. A test fills usb.devices, then takes an access object from
 * makeWindowsUsbAccess() to list devices, or goes through openOn() to open a UsbPrinterSink. Both
 * work on the fake the test still holds, so the script can change between calls and the records
 * can be read after the sink is gone. Where a test looks for leaks, openHandles() has to be zero
 * once the sink is destroyed or the open has failed.
 */
#include "UsbAccessWindows.h"

#include "FakeWindowsUsb.h"
#include "PrintDeviceError.h"
#include "UsbPrinterDiscovery.h"
#include "UsbPrinterSink.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

using namespace pexolin;
using namespace pexolin::test;
using namespace std::chrono_literals;

namespace {

// The descriptors are the same whatever the instance ID says: vendor 0x04B8, product 0x0E15 and a
// printer configuration. A test that needs both to agree must replace deviceDescriptor itself; one
// that leaves them apart can tell from the result which source was used.
FakeUsbDevice printer(std::wstring instanceId, std::wstring path)
{
    FakeUsbDevice device;
    device.instanceId = std::move(instanceId);
    device.path = std::move(path);
    device.deviceDescriptor = printerDeviceDescriptor(0x04B8, 0x0E15);
    device.configDescriptor = printerConfigDescriptor();
    return device;
}

FakeUsbDevice epson()
{
    return printer(L"USB\\VID_04B8&PID_0E15\\TM0001", L"\\\\?\\usb#vid_04b8&pid_0e15#tm0001");
}

// Builds a new access object on each call, so a changed script takes effect with the next open.
// The fake has to outlive the returned sink.
auto openOn(FakeWindowsUsb& usb, std::chrono::milliseconds timeout = UsbPrinterSink::defaultWriteTimeout)
{
    return UsbPrinterSink::open(makeWindowsUsbAccess(usb), 0x04B8, 0x0E15, timeout);
}

// Copies by the string's length, not up to a NUL. A literal with a zero byte in it has to come as
// std::string(text, size), since the conversion from char const* stops at the first zero.
ByteVector bytesOf(std::string const& text)
{
    return ByteVector(text.begin(), text.end());
}

}

TEST(UsbAccessWindows, ListsWholeDevicesInTheConfigurationManagersOrder)
{
    FakeWindowsUsb usb;
    FakeUsbDevice hub;
    hub.instanceId = L"USB\\ROOT_HUB30\\4&1&0";
    hub.path.clear();
    // The descriptor still says 0x04B8 and 0x0E15 while the instance ID says 0416 and 5011, so the
    // identifiers expected below can only come from the ID.
    FakeUsbDevice composite = printer(L"USB\\VID_0416&PID_5011\\7&2", L"\\\\?\\usb#composite");
    composite.service = L"usbccgp";
    composite.compatibleIds = { L"USB\\DevClass_00&SubClass_00&Prot_00", L"USB\\COMPOSITE" };
    // Each function gives its interface number in the MI_ part of its instance ID and its class in
    // the compatible IDs: MI_00 with Class_03 becomes interface 0 of class 3, MI_01 with Class_07
    // interface 1 of class 7.
    composite.functions = {
        { L"USB\\VID_0416&PID_5011&MI_00\\8&1", { L"USB\\Class_03&SubClass_00", L"USB\\Class_03" } },
        { L"USB\\VID_0416&PID_5011&MI_01\\8&2", { L"USB\\Class_07&SubClass_01&Prot_02", L"USB\\Class_07" } },
    };
    // The hub number becomes the bus number and the port number the device address, so this text
    // gives bus 2, address 4.
    composite.location = L"Port_#0004.Hub_#0002";
    FakeUsbDevice vendorSpecific = epson();
    // These name device class FF where the descriptor says 0, so the class 0 expected below shows
    // that the descriptor is the one believed.
    vendorSpecific.compatibleIds = { L"USB\\DevClass_FF&SubClass_00", L"USB\\DevClass_FF" };
    usb.devices = { hub, composite, vendorSpecific };
    usb.listGrowths = 1; // a device appeared between the size and the read

    auto access = makeWindowsUsbAccess(usb);
    auto devices = access->devices();
    ASSERT_TRUE(devices) << devices.error().display();
    ASSERT_EQ(devices->size(), 2u); // no root hub, no MI_ functions

    auto& first = *(*devices)[0];
    auto descriptor = first.deviceDescriptor();
    ASSERT_TRUE(descriptor);
    // Not bound to WinUSB: the configuration manager's knowledge, nothing opened.
    EXPECT_EQ(descriptor->vendorId, 0x0416);
    EXPECT_EQ(descriptor->productId, 0x5011);
    EXPECT_EQ(descriptor->deviceClass, 0);
    // The second device, built by the same helper, reports index 1 from its descriptor; zero here
    // means this descriptor was not read.
    EXPECT_EQ(descriptor->manufacturerIndex, 0);
    EXPECT_EQ(usb.devices[1].opens, 0);
    auto configuration = first.activeConfiguration();
    ASSERT_TRUE(configuration);
    ASSERT_EQ(configuration->interfaces.size(), 2u);
    EXPECT_EQ(configuration->interfaces[0].number, 0);
    EXPECT_EQ(configuration->interfaces[0].alternateClasses, std::vector<std::uint8_t> { 3 });
    EXPECT_EQ(configuration->interfaces[1].number, 1);
    EXPECT_EQ(configuration->interfaces[1].alternateClasses, std::vector<std::uint8_t> { 7 });
    EXPECT_EQ(first.busNumber(), 2);
    EXPECT_EQ(first.deviceAddress(), 4);

    // Bound to WinUSB: its own descriptor, string indices included.
    auto& second = *(*devices)[1];
    descriptor = second.deviceDescriptor();
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(descriptor->vendorId, 0x04B8);
    EXPECT_EQ(descriptor->deviceClass, 0);
    EXPECT_EQ(descriptor->manufacturerIndex, 1);
    EXPECT_EQ(descriptor->productIndex, 2);
    EXPECT_EQ(descriptor->serialNumberIndex, 3);
    EXPECT_EQ(usb.openHandles(), 0);
    // Its compatible identifiers name only the device class: the interfaces come from its own configuration.
    configuration = second.activeConfiguration();
    ASSERT_TRUE(configuration);
    ASSERT_EQ(configuration->interfaces.size(), 1u);
    EXPECT_EQ(configuration->interfaces[0].number, 0);
    EXPECT_EQ(configuration->interfaces[0].alternateClasses, std::vector<std::uint8_t> { 7 });

    // The same access object is asked again: a failed listing has to reach the caller as an error
    // and not as an empty list. CR_OUT_OF_MEMORY is 2, hence the 0x02.
    usb.listResult = CR_OUT_OF_MEMORY;
    auto failed = access->devices();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "cannot list USB devices (configuration manager error 0x02)");
}

TEST(UsbAccessWindows, PrintsThroughTheFirstMatchingDeviceAndClosesEverything)
{
    FakeWindowsUsb usb;
    FakeUsbDevice other = printer(L"USB\\VID_04B8&PID_0202\\A", L"\\\\?\\usb#other");
    // The descriptor has to change along with the instance ID, because printer() would leave it
    // matching product 0x0E15.
    other.deviceDescriptor = printerDeviceDescriptor(0x04B8, 0x0202);
    FakeUsbDevice second = printer(L"USB\\VID_04B8&PID_0E15\\TM0002", L"\\\\?\\usb#second");
    usb.devices = { other, epson(), second };
    // The first write completes at once, the second later.
    usb.devices[1].transfers = { {}, { ScriptedTransfer::Kind::Later } };
    {
        auto sink = openOn(usb);
        ASSERT_TRUE(sink) << sink.error().display();
        EXPECT_EQ((*sink)->endpoints().output, 0x01);
        EXPECT_EQ((*sink)->endpoints().input, 0x82);
        ASSERT_TRUE((*sink)->write(bytesOf("\x1b@Mesa 4\n")));
        ASSERT_TRUE((*sink)->write(bytesOf(std::string("\x1dV\x00", 3))));
        EXPECT_TRUE((*sink)->flush());
    }
    EXPECT_EQ(usb.openHandles(), 0);
    EXPECT_TRUE(usb.devices[2].written.empty());
    ASSERT_EQ(usb.devices[1].written.size(), 2u);
    EXPECT_EQ(usb.devices[1].written[0], std::pair(UCHAR(0x01), bytesOf("\x1b@Mesa 4\n")));
    EXPECT_EQ(usb.devices[1].written[1], std::pair(UCHAR(0x01), bytesOf(std::string("\x1dV\x00", 3))));
    // One wait of the default 30 seconds for each write, the one that completed at once included.
    EXPECT_EQ(usb.devices[1].waits, (std::vector<DWORD> { 30000, 30000 }));
    EXPECT_TRUE(usb.devices[1].aborted.empty());
}

TEST(UsbAccessWindows, OpensACompositePrinterThroughItsWinUsbFunction)
{
    // Windows binds a driver to each function: the device itself belongs to
    // the composite driver, its printer function (interface 0) to WinUSB.
    GUID const printerFunction { 0x6B3C5A2E, 0x1D4F, 0x4E0A, { 0x9C, 0x21, 0x7F, 0x10, 0x33, 0x45, 0x56, 0x67 } };
    FakeUsbDevice composite = printer(L"USB\\VID_04B8&PID_0E15\\7&2", L"\\\\?\\usb#composite");
    composite.service = L"usbccgp";
    composite.compatibleIds = { L"USB\\DevClass_00&SubClass_00&Prot_00", L"USB\\COMPOSITE" };
    composite.functions = {
        { L"USB\\VID_04B8&PID_0E15&MI_00\\8&1", { L"USB\\Class_07&SubClass_01&Prot_02", L"USB\\Class_07" }, L"WinUSB",
            { L"{6b3c5a2e-1d4f-4e0a-9c21-7f1033455667}" }, printerFunction, L"\\\\?\\usb#mi_00#{6b3c5a2e}" },
        { L"USB\\VID_04B8&PID_0E15&MI_01\\8&2", { L"USB\\Class_03" }, L"HidUsb", {}, {}, {} },
    };
    FakeWindowsUsb usb;
    usb.devices = { composite };
    {
        auto sink = openOn(usb);
        ASSERT_TRUE(sink) << sink.error().display();
        ASSERT_TRUE((*sink)->write(bytesOf("\x1b@")));
    }
    EXPECT_EQ(usb.devices[0].written, (std::vector<std::pair<UCHAR, ByteVector>> { { 0x01, bytesOf("\x1b@") } }));
    EXPECT_EQ(usb.openHandles(), 0);

    // Without a WinUSB function the error names the driver that holds the device.
    usb.devices[0].functions[0].service = L"usbprint";
    // With the function on usbprint no WinUSB function is left, and the script makes WinUSB's
    // initialization fail on the device itself. The error then names the device's own driver,
    // usbccgp, and not the function's.
    usb.devices[0].initializeError = ERROR_INVALID_FUNCTION;
    auto refused = openOn(usb);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), DeviceError::io("the device is driven by usbccgp, not WinUSB"));
    EXPECT_EQ(usb.openHandles(), 0);
}

TEST(UsbAccessWindows, FailedOpensSayWhyAndLeaveNothingOpen)
{
    struct Case {
        char const* name;
        std::function<void(FakeUsbDevice&)> change;
        std::string message;
    } const cases[] = {
        { "no such device",
            [](FakeUsbDevice& d) {
                d.instanceId = L"USB\\VID_04B8&PID_0202\\1";
                d.deviceDescriptor = printerDeviceDescriptor(0x04B8, 0x0202);
            },
            "USB device not found" },
        { "no device interface", [](FakeUsbDevice& d) { d.path.clear(); }, "the device offers no USB device interface to open" },
        { "held by another program", [](FakeUsbDevice& d) { d.openError = ERROR_ACCESS_DENIED; }, "system error 5" },
        { "bound to the printer class driver",
            [](FakeUsbDevice& d) {
                d.service = L"usbprint";
                // This error code leads to the message that names the driver, while
                // ERROR_GEN_FAILURE in the next case is reported as WinUSB's own refusal with its
                // number, 31.
                d.initializeError = ERROR_INVALID_FUNCTION;
            },
            "the device is driven by usbprint, not WinUSB" },
        { "WinUSB refuses", [](FakeUsbDevice& d) { d.initializeError = ERROR_GEN_FAILURE; },
            "WinUSB cannot drive the device: system error 31" },
        { "configuration unreadable", [](FakeUsbDevice& d) { d.configDescriptor.clear(); }, "system error 31" },
        { "configuration header only",
            [](FakeUsbDevice& d) {
                // A complete nine-byte header whose total length, in bytes 2 and 3, says 4. That
                // is less than the header itself, so the descriptor is refused as invalid and not
                // for missing endpoints.
                d.configDescriptor = ByteVector { 9, 2, 4, 0, 1, 1, 0, 0xC0, 50 };
            },
            "the device sent no valid configuration descriptor" },
        { "no bulk IN",
            [](FakeUsbDevice& d) {
                d.configDescriptor = configDescriptorOf({ 9, 4, 0, 0, 1, 7, 1, 1, 0, 7, 5, 0x01, 2, 64, 0, 0 });
            },
            "no suitable input or output endpoints found for USB device" },
        { "WinUSB drives another interface", [](FakeUsbDevice& d) { d.interfaceNumber = 1; },
            "interface 0 is not driven by WinUSB (interface 1 is)" },
    };
    for (auto const& c : cases) {
        FakeWindowsUsb usb;
        usb.devices = { epson() };
        c.change(usb.devices[0]);
        auto sink = openOn(usb);
        ASSERT_FALSE(sink) << c.name;
        EXPECT_EQ(sink.error(), DeviceError::io(c.message)) << c.name;
        // The cases stop the open at different points, and whatever was opened by then has to be
        // closed again while the failed result is still in scope.
        EXPECT_EQ(usb.openHandles(), 0) << c.name;
    }
}

TEST(UsbAccessWindows, TransferOutcomesBecomeTheSinksMessages)
{
    using Kind = ScriptedTransfer::Kind;
    // A scripted transfer gives its kind, then the bytes it moves, then the error it ends with.
    // Without a byte count all ten bytes go through, as the first two cases show.
    struct Case {
        char const* name;
        ScriptedTransfer transfer;
        std::optional<std::string> message; // nullopt: success
        std::size_t delivered;              // bytes of "0123456789" the printer got
        // Set only where the wait runs out with the transfer still pending. WinUSB's own time-out
        // gives the same message, but that transfer has already ended and is not aborted.
        bool aborted {};
    } const cases[] = {
        { "at once", { Kind::AtOnce }, std::nullopt, 10 },
        { "later", { Kind::Later }, std::nullopt, 10 },
        { "never: aborted at the time-out", { Kind::Never, 4 }, "transfer timed out", 4, true },
        { "stall", { Kind::Later, 0, ERROR_GEN_FAILURE }, "endpoint STALL condition", 0 },
        { "unplugged", { Kind::Later, 3, ERROR_DEVICE_NOT_CONNECTED }, "device disconnected", 3 },
        { "unplugged before it started", { Kind::Refused, 0, ERROR_BAD_COMMAND }, "device disconnected", 0 },
        { "cancelled", { Kind::Later, 0, ERROR_OPERATION_ABORTED }, "transfer was cancelled", 0 },
        { "WinUSB's own time-out", { Kind::Later, 0, ERROR_SEM_TIMEOUT }, "transfer timed out", 0 },
        { "another failure", { Kind::Later, 0, ERROR_CRC }, "hardware fault or protocol violation", 0 },
        { "completed short", { Kind::Later, 7 }, "transfer incomplete: the printer took 7 of 10 bytes", 7 },
    };
    for (auto const& c : cases) {
        FakeWindowsUsb usb;
        usb.devices = { epson() };
        usb.devices[0].transfers = { c.transfer };
        {
            auto sink = openOn(usb, 250ms);
            ASSERT_TRUE(sink) << c.name;
            auto written = (*sink)->write(bytesOf("0123456789"));
            if (c.message) {
                ASSERT_FALSE(written) << c.name;
                EXPECT_EQ(written.error(), DeviceError::io(*c.message)) << c.name;
            } else {
                EXPECT_TRUE(written) << c.name << ": " << written.error().display();
            }
        }
        auto const& device = usb.devices[0];
        // Bytes are counted even when the write failed: the transfer that never ends still moved
        // 4, the unplugged one 3.
        std::size_t delivered = 0;
        for (auto const& [pipe, bytes] : device.written)
            delivered += bytes.size();
        EXPECT_EQ(delivered, c.delivered) << c.name;
        EXPECT_EQ(device.aborted, c.aborted ? std::vector<UCHAR> { 0x01 } : std::vector<UCHAR> {}) << c.name;
        if (c.transfer.kind != Kind::Refused) {
            EXPECT_EQ(device.waits, std::vector<DWORD> { 250 }) << c.name;
        }
        EXPECT_EQ(usb.openHandles(), 0) << c.name;
    }

    // Zero leaves the transfer unbounded, as on libusb.
    FakeWindowsUsb usb;
    usb.devices = { epson() };
    usb.devices[0].transfers = { { Kind::Later } };
    // Passed on unchanged, zero would make a Windows wait return at once and a delayed transfer
    // would time out, so it has to become INFINITE.
    auto sink = openOn(usb, 0ms);
    ASSERT_TRUE(sink);
    ASSERT_TRUE((*sink)->write(bytesOf("x")));
    EXPECT_EQ(usb.devices[0].waits, std::vector<DWORD> { INFINITE });
}

TEST(UsbAccessWindows, ReadsStatusAnswersFromTheInputPipe)
{
    FakeWindowsUsb usb;
    usb.devices = { epson() };
    usb.devices[0].inBytes = { 0x16 };
    usb.devices[0].transfers = { { ScriptedTransfer::Kind::Later }, { ScriptedTransfer::Kind::Never, 0 } };
    auto sink = openOn(usb);
    ASSERT_TRUE(sink);
    std::array<std::uint8_t, 64> buffer {};
    auto got = (*sink)->read(buffer, 1000ms);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, 1u);
    EXPECT_EQ(buffer[0], 0x16);
    // No answer in time: nothing read, and the pending read is taken back.
    got = (*sink)->read(buffer, 500ms);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, 0u);
    EXPECT_EQ(usb.devices[0].aborted, std::vector<UCHAR> { 0x82 });
    EXPECT_EQ(usb.devices[0].waits, (std::vector<DWORD> { 1000, 500 }));
}

TEST(UsbAccessWindows, ListsPrintersWithTheirTextsOrTheFallbacks)
{
    FakeWindowsUsb usb;
    FakeUsbDevice winusb = epson();
    // The key holds descriptor type 3 in the high byte and the string index in the low byte. Index
    // 0 is the language list; 1, 2 and 3 are the indices from the device descriptor, so 0x0302 is
    // the product name.
    winusb.strings = {
        { 0x0300, languagesDescriptor({ 0x0409 }) },
        { 0x0301, stringDescriptor("EPSON") },
        { 0x0302, stringDescriptor("TM-T20III") },
        { 0x0303, stringDescriptor("X5F1234") },
    };
    winusb.location = L"Port_#0003.Hub_#0001";
    // The descriptor from printer() names another device, so the 3540 and 390 expected below
    // (0x0DD4 and 0x0186) can only come from this instance ID.
    FakeUsbDevice usbprint = printer(L"USB\\VID_0DD4&PID_0186\\B", L"\\\\?\\usb#usbprint");
    usbprint.service = L"usbprint";
    usbprint.initializeError = ERROR_INVALID_FUNCTION;
    usbprint.location = L"Port_#0001.Hub_#0002";
    FakeUsbDevice keyboard = printer(L"USB\\VID_046D&PID_C31C\\C", L"\\\\?\\usb#keyboard");
    keyboard.service = L"HidUsb";
    // The class in these identifiers is what keeps the keyboard out; its configuration descriptor
    // is still the printer's that printer() gave it.
    keyboard.compatibleIds = { L"USB\\Class_03&SubClass_01&Prot_01", L"USB\\Class_03" };
    usb.devices = { winusb, usbprint, keyboard };

    auto access = makeWindowsUsbAccess(usb);
    auto list = listUsbPrinters(*access);
    ASSERT_EQ(list.printers.size(), 2u);
    auto const& first = list.printers[0];
    EXPECT_EQ(first.bus_number, 1);
    EXPECT_EQ(first.device_address, 3);
    // Identifiers are listed as decimal text: 0x04B8 is 1208 and 0x0E15 is 3605.
    EXPECT_EQ(first.vendor_id, "1208");
    EXPECT_EQ(first.product_id, "3605");
    EXPECT_EQ(first.manufacturer, "EPSON");
    EXPECT_EQ(first.product, "TM-T20III");
    EXPECT_EQ(first.serial_number, "X5F1234");
    // Four control requests, as many as there are scripted string descriptors, each with its own
    // bound of three seconds.
    EXPECT_EQ(usb.devices[0].controlTimeouts, (std::vector<ULONG> { 3000, 3000, 3000, 3000 }));
    // A printer Windows drives itself is still listed, so a print to it can
    // fall back to its spooler queue by the vendor's name.
    auto const& second = list.printers[1];
    EXPECT_EQ(second.bus_number, 2);
    EXPECT_EQ(second.device_address, 1);
    EXPECT_EQ(second.vendor_id, "3540");
    EXPECT_EQ(second.product_id, "390");
    EXPECT_EQ(second.manufacturer, "Unknown (Permission denied)");
    EXPECT_EQ(second.product, "USB Printer");
    EXPECT_EQ(second.serial_number, "N/A");
    EXPECT_EQ(usb.devices[2].opens, 0);
    EXPECT_EQ(usb.openHandles(), 0);
}
