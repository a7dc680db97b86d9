#include "Handlers.h"

// POST /print with "usb" on the system's own transports: real libusb and
// libserialport over umockdev (this program runs under umockdev-wrapper),
// and a private CUPS scheduler whose queues print to loopback fake printers.

#include "FakeNetworkPrinter.h"
#include "FakeSerialPorts.h"
#include "FakeUsbPrinter.h"
#include "HexBytes.h"
#include "PrivateCupsd.h"
#include "TestBridge.h"

#include <gtest/gtest.h>

using namespace pexolin;
using namespace pexolin::test;
using pexolin::test::hex;

namespace {

// What the empty ticket puts on paper: initialise, code page, feed, cut.
auto const emptyTicket = hex("1B 40 1B 74 13 1B 64 01 1D 56 41 00");

std::string printUsb(std::uint16_t port, unsigned vendor, unsigned product)
{
    HttpClient client(port);
    return client
        .postJson("/print",
            R"({"ticket_data":[],"connection_type":"usb","vendor_id":)" + std::to_string(vendor) + R"(,"product_id":)"
                + std::to_string(product) + "}")
        .body;
}

std::string status(std::string const& text)
{
    return R"({"status":")" + text + R"("})";
}

BridgeConfig systemConfig()
{
    auto config = testConfig();
    config.transports = loopbackTransports();
    return config;
}

// Queues listed in this order (CUPS sorts them by name): an office printer
// first, then a receipt printer, then a laser printer of another maker.
class UsbPrintRoute : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!FakeUsbBed::available())
            GTEST_SKIP() << "needs umockdev-wrapper";
        auto started = PrivateCupsd::start();
        ASSERT_TRUE(started) << started.error();
        m_cupsd = std::move(*started);
        for (auto const& [name, printer, model] : {
                 std::tuple { "A_Office_PDF", &m_office, "Generic PDF Printer" },
                 std::tuple { "B_EPSON_TM-T20", &m_epson, "EPSON TM-T20 Receipt" },
                 std::tuple { "C_Laser_hp", &m_hp, "HP LaserJet" },
             }) {
            auto added = m_cupsd->addQueue(name, PrivateCupsd::socketDevice(printer->port()), std::string(model));
            ASSERT_TRUE(added) << added.error();
        }
    }

    std::unique_ptr<PrivateCupsd> m_cupsd;
    FakeNetworkPrinter m_office;
    FakeNetworkPrinter m_epson;
    FakeNetworkPrinter m_hp;
};

}

TEST_F(UsbPrintRoute, AnOpenUsbPrinterPrintsAndNothingElseIsAsked)
{
    FakeUsbBed bed;
    auto printer = bed.add({ .vendorId = 0x04B8, .productId = 0x0E15 });
    TestBridge bridge(systemConfig());

    EXPECT_EQ(printUsb(bridge.port(), 1208, 3605), status("Printed successfully"));
    EXPECT_EQ(bed.written(printer), emptyTicket);
    EXPECT_EQ(m_cupsd->jobCount("B_EPSON_TM-T20"), 0u);
}

TEST_F(UsbPrintRoute, APrinterHeldByTheKernelsDriverPrintsAndGetsItsDriverBack)
{
    FakeUsbBed bed;
    auto printer = bed.add({ .vendorId = 0x04B8, .productId = 0x0E15, .kernelDriver = "usblp" });
    TestBridge bridge(systemConfig());

    EXPECT_EQ(printUsb(bridge.port(), 1208, 3605), status("Printed successfully"));
    EXPECT_EQ(bed.written(printer), emptyTicket);
    EXPECT_EQ(bed.driver(printer), "usblp");
    EXPECT_EQ(m_cupsd->jobCount("B_EPSON_TM-T20"), 0u);
}

TEST_F(UsbPrintRoute, WithoutTheUsbPrinterTheQueueNamedAfterTheMakerPrints)
{
    FakeUsbBed noDevices;
    TestBridge bridge(systemConfig());
    struct Case {
        unsigned vendor;
        FakeNetworkPrinter* printer;
    };
    Case const cases[] = {
        { 1208, &m_epson },  // "epson" in the second queue's name
        { 1008, &m_hp },     // "hp" anywhere in the name, before "hewlett" is tried
        { 4660, &m_office }, // a maker without keywords: the first queue
    };
    auto expected = emptyTicket;
    expected.push_back(0x0A); // every spooler job ends with a line feed
    for (auto const& c : cases) {
        auto const before = c.printer->acceptedCount();
        EXPECT_EQ(printUsb(bridge.port(), c.vendor, 1), status("Printed successfully")) << c.vendor;
        ASSERT_TRUE(c.printer->waitForClosed(before + 1)) << c.vendor;
        EXPECT_EQ(c.printer->connections().at(before), expected) << c.vendor;
    }
    EXPECT_EQ(m_office.acceptedCount() + m_epson.acceptedCount() + m_hp.acceptedCount(), 3u);
}

TEST_F(UsbPrintRoute, TheDevicesSerialPortWinsOverItsQueue)
{
    FakeSerialBed bed;
    auto port = bed.addPort({ .tty = "ttyUSB0", .vendorId = 0x04B8, .productId = 0x0E15 });
    bed.startReading(port);
    TestBridge bridge(systemConfig());

    EXPECT_EQ(printUsb(bridge.port(), 1208, 3605), status("Printed successfully"));
    EXPECT_EQ(bed.waitForBytes(port, emptyTicket.size()), emptyTicket);
    EXPECT_EQ(m_cupsd->jobCount("B_EPSON_TM-T20"), 0u);
}

TEST(UsbPrintRouteWithoutFallback, TheClientLearnsWhyUsbFailed)
{
    if (!FakeUsbBed::available())
        GTEST_SKIP() << "needs umockdev-wrapper";
    FakeUsbBed noDevices;
    auto cupsd = PrivateCupsd::start();
    ASSERT_TRUE(cupsd) << cupsd.error();
    TestBridge bridge(systemConfig());

    EXPECT_EQ(printUsb(bridge.port(), 1208, 3605),
        status("Failed to print: USB failed and no Windows printer available: IO error: USB device not found"));
}
