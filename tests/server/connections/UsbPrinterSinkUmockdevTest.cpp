/*
 * Opens the USB sink on emulated printers and compares what it reports with what the emulation
 * recorded. Printers are added to the bed first, then the sink is opened by vendor and product id
 * and, where that succeeds, written to. The handle returned when a printer is added gives access
 * to its bytes, claims, releases and driver changes. The interface is given back when the sink is
 * destroyed, so checks of the final state come after the block that owns it. Errors are compared
 * as whole values, which makes their wording part of the contract.
 */
#include "UsbPrinterSink.h"

#include "ByteVector.h"
#include "PrintDeviceError.h"
#include "UsbBedTest.h"

#include <gtest/gtest.h>

#include <vector>

// The real libusb against emulated printers (run under umockdev-wrapper).

using namespace pexolin;
using namespace pexolin::test;
using namespace std::chrono_literals;

namespace {

using pexolin::ByteVector;

using UsbPrinterSinkOnLibusb = UsbBedTest;

}

TEST_F(UsbPrinterSinkOnLibusb, WritesReachTheBulkOutEndpointAndTheInterfaceIsReleased)
{
    auto printer = bed().add({ .vendorId = 0x04B8, .productId = 0x0E15 });
    // 100000 bytes are six full blocks of 16384 (98304) and a rest of 1696, so the last transfer
    // is a partial one.
    ByteVector big(100000); // spans several 16 KB URBs
    // 7 is odd, so the pattern runs through all 256 byte values before it repeats; bytes shifted
    // by anything but a multiple of 256 fail the comparison.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 7);
    {
        auto sink = UsbPrinterSink::open(0x04B8, 0x0E15);
        ASSERT_TRUE(sink) << sink.error().display();
        // Bit 7 of an endpoint address gives the direction: 0x01 is endpoint 1 OUT, 0x82 is
        // endpoint 2 IN.
        EXPECT_EQ((*sink)->endpoints().output, 0x01);
        EXPECT_EQ((*sink)->endpoints().input, 0x82);
        ASSERT_TRUE((*sink)->write(ByteVector { 0x1B, 0x40 })); // ESC @
        ASSERT_TRUE((*sink)->flush());
        ASSERT_TRUE((*sink)->write(big));
        // Checked while the sink is alive: one claim covers both writes and the flush, and the
        // interface is still held.
        EXPECT_EQ(bed().claims(printer), 1);
        EXPECT_EQ(bed().releases(printer), 0);
    }
    EXPECT_EQ(bed().releases(printer), 1);
    // Both writes in the order sent; the flush between them must add no bytes of its own.
    ByteVector expected { 0x1B, 0x40 };
    expected.insert(expected.end(), big.begin(), big.end());
    EXPECT_EQ(bed().written(printer), expected);
}

TEST_F(UsbPrinterSinkOnLibusb, TwoPrintersWithTheSamePairUseTheFirstListed)
{
    // The two differ in address alone, so the vendor and product pair cannot tell them apart.
    auto first = bed().add({ .vendorId = 0x04B8, .productId = 0x0E15, .bus = 1, .address = 4 });
    auto second = bed().add({ .vendorId = 0x04B8, .productId = 0x0E15, .bus = 1, .address = 5 });
    auto sink = UsbPrinterSink::open(0x04B8, 0x0E15);
    ASSERT_TRUE(sink) << sink.error().display();
    ASSERT_TRUE((*sink)->write(ByteVector { 0x0A }));
    // Which one libusb lists first is its business; exactly one of them is used.
    EXPECT_EQ(bed().claims(first) + bed().claims(second), 1);
    // One byte was sent, so a total of 1 shows that it arrived once and was not repeated on the
    // other printer.
    EXPECT_EQ(bed().written(first).size() + bed().written(second).size(), 1u);
}

TEST_F(UsbPrinterSinkOnLibusb, OpenFailuresNameTheirReason)
{
    struct Case {
        char const* name;
        FakeUsbPrinterSetup setup;
        std::string message;
    } const cases[] = {
        { "OUT without IN", { .productId = 0x0001, .address = 11, .configuration = configurationDescriptor({ { 7, { 0x01 } } }) },
            "no suitable input or output endpoints found for USB device" },
        { "endpoints on the second interface only",
            { .productId = 0x0002, .address = 12, .configuration = configurationDescriptor({ { 7, {} }, { 7, { 0x01, 0x82 } } }) },
            "no suitable input or output endpoints found for USB device" },
        { "not configured", { .productId = 0x0003, .address = 13, .activeConfigurationValue = "" }, "device is not configured" },
        { "active configuration without descriptor", { .productId = 0x0004, .address = 14, .activeConfigurationValue = "2" },
            "no descriptor found for active configuration 2" },
    };
    // All the printers are present before the first open, so each open has to pick its own by
    // product id. The handles are kept in the order of the cases, and one index serves both.
    std::vector<std::size_t> added;
    for (auto const& c : cases)
        added.push_back(bed().add(c.setup));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto sink = UsbPrinterSink::open(cases[i].setup.vendorId, cases[i].setup.productId);
        ASSERT_FALSE(sink) << cases[i].name;
        EXPECT_EQ(sink.error(), DeviceError::io(cases[i].message)) << cases[i].name;
        // These faults are found from the descriptors and the configuration, before the interface
        // is claimed.
        EXPECT_EQ(bed().claims(added[i]), 0) << cases[i].name;
    }

    auto missing = UsbPrinterSink::open(0x04B8, 0x9999);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), DeviceError::io("USB device not found"));
}

TEST_F(UsbPrinterSinkOnLibusb, ADeviceThatCannotBeOpenedGivesTheLayersText)
{
    // The device is listed but refuses to open, unlike an absent one, which gives "USB device not
    // found".
    bed().add({ .vendorId = 0x04B8, .productId = 0x0E15, .openable = false });
    auto sink = UsbPrinterSink::open(0x04B8, 0x0E15);
    ASSERT_FALSE(sink);
    // This is libusb's own wording for its I/O error code, passed on unchanged.
    EXPECT_EQ(sink.error(), DeviceError::io("Input/Output Error"));
}

TEST_F(UsbPrinterSinkOnLibusb, TransferFaultsAreReported)
{
    struct Case {
        char const* name;
        FakeBulkMode mode;
        std::string message;
    } const cases[] = {
        { "stall", FakeBulkMode::Stall, "endpoint STALL condition" },
        { "unplugged", FakeBulkMode::Unplugged, "device disconnected" },
        { "never completes", FakeBulkMode::NeverComplete, "transfer timed out" },
        { "short", FakeBulkMode::Short, "transfer incomplete: the printer took 4 of 5 bytes" },
    };
    // Both loops count up from this number in step with the cases: case 0 is 0x0100 at address 20,
    // case 3 is 0x0103 at address 23.
    std::uint16_t product = 0x0100;
    for (auto const& c : cases) {
        bed().add({ .productId = product, .address = 20 + (product & 0x0F), .bulk = c.mode });
        ++product;
    }
    // Back to the first id, so that every case opens the printer added for it.
    product = 0x0100;
    for (auto const& c : cases) {
        // The access is moved into the sink, so each round needs a new one.
        auto access = UsbAccess::system();
        ASSERT_TRUE(access);
        // A short bound keeps the endless transfer's case quick.
        auto sink = UsbPrinterSink::open(std::move(*access), 0x1234, product++, 300ms);
        ASSERT_TRUE(sink) << c.name << ": " << sink.error().display();
        // Five bytes, the total that the short case names in "4 of 5 bytes".
        auto written = (*sink)->write(ByteVector { 0x1B, 0x70, 0x00, 0x19, 0xFA }); // ESC p 0 25 250
        ASSERT_FALSE(written) << c.name;
        EXPECT_EQ(written.error(), DeviceError::io(c.message)) << c.name;
    }
}

// Linux binds usblp to every printer: the sink takes the interface off it for
// the ticket and gives it back on every path, so the printer is left as found.
TEST_F(UsbPrinterSinkOnLibusb, AKernelDriverIsDetachedForTheTicketAndAttachedAgainOnEveryPath)
{
    struct Case {
        char const* name;
        FakeUsbPrinterSetup setup;
        std::string openError;  // "" when the sink opens
        std::string writeError; // "" when the ticket arrives
        // The driver bound once the sink is gone; "" means none.
        std::string driverAfter;
        // Expected count of detaches as well as of attaches: the two must agree, or a driver would
        // be left off the printer.
        int attaches;
    } const cases[] = {
        { "ticket printed", { .productId = 0x0201, .address = 31, .kernelDriver = "usblp" }, "", "", "usblp", 1 },
        { "transfer stalls", { .productId = 0x0202, .address = 32, .bulk = FakeBulkMode::Stall, .kernelDriver = "usblp" }, "",
            "endpoint STALL condition", "usblp", 1 },
        { "printer unplugged mid-ticket", { .productId = 0x0203, .address = 33, .bulk = FakeBulkMode::Unplugged, .kernelDriver = "usblp" },
            "", "device disconnected", "usblp", 1 },
        { "claim taken by another program after the detach",
            { .productId = 0x0204, .address = 34, .kernelDriver = "usblp", .claimBusy = true }, "Resource busy", "", "usblp", 1 },
        // Nothing was detached, so nothing is bound on the way out either.
        { "no driver bound", { .productId = 0x0205, .address = 35 }, "", "", "", 0 },
    };
    ByteVector const ticket { 0x1B, 0x40, 0x41, 0x0A }; // ESC @, "A", LF
    for (auto const& c : cases) {
        auto printer = bed().add(c.setup);
        {
            // The sink lives only in this block, so its destructor has run before the driver is
            // looked at below.
            auto sink = UsbPrinterSink::open(c.setup.vendorId, c.setup.productId);
            if (!c.openError.empty()) {
                // No sink exists here to give the driver back later, so a failed open has to bind
                // it again itself.
                ASSERT_FALSE(sink) << c.name;
                EXPECT_EQ(sink.error(), DeviceError::io(c.openError)) << c.name;
            } else {
                ASSERT_TRUE(sink) << c.name << ": " << sink.error().display();
                // usbfs holds the interface while the sink has it claimed, also in the case that
                // began without a driver.
                EXPECT_EQ(bed().driver(printer), "usbfs") << c.name;
                auto written = (*sink)->write(ticket);
                if (c.writeError.empty()) {
                    EXPECT_TRUE(written) << c.name << ": " << written.error().display();
                } else {
                    ASSERT_FALSE(written) << c.name;
                    EXPECT_EQ(written.error(), DeviceError::io(c.writeError)) << c.name;
                }
            }
        }
        EXPECT_EQ(bed().driver(printer), c.driverAfter) << c.name;
        EXPECT_EQ(bed().detaches(printer), c.attaches) << c.name;
        EXPECT_EQ(bed().attaches(printer), c.attaches) << c.name;
        // The bytes are compared only when the whole ticket was accepted; the failing cases
        // promise nothing about what arrived.
        if (c.openError.empty() && c.writeError.empty()) {
            EXPECT_EQ(bed().written(printer), ticket) << c.name;
        }
    }
}
