/*
 * Sends tickets to a running bridge over HTTP and checks both ends: the exact JSON reply and the
 * exact bytes that reached a fake device. The route under test prefers the USB device itself, then
 * its serial port, then a print queue, so many cases also check that the queues stayed idle. Tests
 * put their fake bed in place before they start the bridge, and the fixture has its scheduler and
 * queues ready before either. Request ids are decimal: 1208 and 3605 are the fakes' 0x04B8 and
 * 0x0E15. Further cases cover status answers that stop a ticket and two requests at once for one
 * device.
 */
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

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

using namespace pexolin;
using namespace pexolin::test;
using pexolin::test::hex;

namespace {

// What the empty ticket puts on paper: initialise, code page, feed, cut.
auto const emptyTicket = hex("1B 40 1B 74 13 1B 64 01 1D 56 41 00");
// The same after the status query a printer that can answer is asked first
// (DLE EOT 1): the fakes below say nothing unless told, and still print.
auto const askedThenEmptyTicket = hex("10 04 01  1B 40 1B 74 13 1B 64 01 1D 56 41 00");

// The ids go in as numbers, since JSON has no hex literals. Only the body comes back, so the
// callers judge a print by its status text and not by the HTTP code.
std::string printUsb(std::uint16_t port, unsigned vendor, unsigned product)
{
    HttpClient client(port);
    return client
        .postJson("/print",
            R"({"ticket_data":[],"connection_type":"usb","vendor_id":)" + std::to_string(vendor) + R"(,"product_id":)"
                + std::to_string(product) + "}")
        .body;
}

// The text is inserted without escaping, so it must hold no quote or backslash. Callers compare
// the whole body, so an extra field or space in the reply would fail them.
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
    // The fake printers are members and so exist before this runs, which is why their ports can be
    // built into the queues' device addresses here.
    void SetUp() override
    {
        // A skip here also keeps the test body from running, and it comes first so that no
        // scheduler is started in vain.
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
            // A queue that can't be added ends the setup as a fatal failure, so no test runs
            // against a partial list, where "the first queue" could mean another printer.
            auto added = m_cupsd->addQueue(name, PrivateCupsd::socketDevice(printer->port()), std::string(model));
            ASSERT_TRUE(added) << added.error();
        }
    }

    // Declared before the printers and therefore destroyed after them.
    std::unique_ptr<PrivateCupsd> m_cupsd;
    FakeNetworkPrinter m_office;
    FakeNetworkPrinter m_epson;
    FakeNetworkPrinter m_hp;
};

}

// The fake gives no status answer, so a single query precedes the ticket and none follows it. The
// Epson queue would match this vendor, so its job count of zero shows that the fallback was not
// used.
TEST_F(UsbPrintRoute, AnOpenUsbPrinterPrintsAndNothingElseIsAsked)
{
    FakeUsbBed bed;
    auto printer = bed.add({ .vendorId = 0x04B8, .productId = 0x0E15 });
    TestBridge bridge(systemConfig());

    EXPECT_EQ(printUsb(bridge.port(), 1208, 3605), status("Printed successfully"));
    EXPECT_EQ(bed.written(printer), askedThenEmptyTicket);
    EXPECT_EQ(m_cupsd->jobCount("B_EPSON_TM-T20"), 0u);
}

// The driver is read after the reply has come, so it must be attached again by the time the client
// hears of success.
TEST_F(UsbPrintRoute, APrinterHeldByTheKernelsDriverPrintsAndGetsItsDriverBack)
{
    FakeUsbBed bed;
    auto printer = bed.add({ .vendorId = 0x04B8, .productId = 0x0E15, .kernelDriver = "usblp" });
    TestBridge bridge(systemConfig());

    EXPECT_EQ(printUsb(bridge.port(), 1208, 3605), status("Printed successfully"));
    EXPECT_EQ(bed.written(printer), askedThenEmptyTicket);
    EXPECT_EQ(bed.driver(printer), "usblp");
    EXPECT_EQ(m_cupsd->jobCount("B_EPSON_TM-T20"), 0u);
}

// With no device on the bed, the product id plays no part in the choice of queue, and an arbitrary
// 1 will do.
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
    // No status query is expected on this path: the stream starts with the ticket's own 1B 40.
    auto expected = emptyTicket;
    expected.push_back(0x0A); // every spooler job ends with a line feed
    for (auto const& c : cases) {
        // The count before the request is also the index of the connection it will cause. With 0
        // accepted so far, the test waits for 1 closed connection and then reads number 0.
        auto const before = c.printer->acceptedCount();
        EXPECT_EQ(printUsb(bridge.port(), c.vendor, 1), status("Printed successfully")) << c.vendor;
        // The job travels through the scheduler, so the bytes are compared only once the
        // connection has closed and its stream is complete.
        ASSERT_TRUE(c.printer->waitForClosed(before + 1)) << c.vendor;
        EXPECT_EQ(c.printer->connections().at(before), expected) << c.vendor;
    }
    // One connection per case and no more: a ticket that also went to a second queue would raise
    // this sum.
    EXPECT_EQ(m_office.acceptedCount() + m_epson.acceptedCount() + m_hp.acceptedCount(), 3u);
}

// The port carries the same ids as the request, and the Epson queue would match too, so both
// routes are open and only the order of preference decides.
TEST_F(UsbPrintRoute, TheDevicesSerialPortWinsOverItsQueue)
{
    FakeSerialBed bed;
    auto port = bed.addPort({ .tty = "ttyUSB0", .vendorId = 0x04B8, .productId = 0x0E15 });
    bed.startReading(port);
    TestBridge bridge(systemConfig());

    EXPECT_EQ(printUsb(bridge.port(), 1208, 3605), status("Printed successfully"));
    EXPECT_EQ(bed.waitForBytes(port, askedThenEmptyTicket.size()), askedThenEmptyTicket);
    EXPECT_EQ(m_cupsd->jobCount("B_EPSON_TM-T20"), 0u);
}

TEST_F(UsbPrintRoute, AUsbPrinterOutOfPaperIsToldAndGetsNoTicketByte)
{
    // The four answers are packed into one word, the answer to query 1 in the lowest byte. The
    // callback holds its own reference to it, and the atomic lets the test swap all four at once
    // even if the callback runs on another thread.
    FakeUsbBed bed;
    // Answers to DLE EOT 1 to 4, one byte each; changed between the tickets.
    auto answers = std::make_shared<std::atomic<std::uint32_t>>(0);
    // The last byte is widened to unsigned before its shift by 24, so that a value of 0x80 or more
    // doesn't land in the sign bit of an int.
    auto const set = [&](std::array<std::uint8_t, 4> bytes) {
        *answers = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    };
    auto printer = bed.add({ .vendorId = 0x04B8, .productId = 0x0E15, .statusAnswers = [answers](std::uint8_t n) {
                                // Outside 1 to 4 the shift count would be invalid: 0 gives -8 and
                                // 5 gives 32, the full width of the word. An empty vector means no
                                // answer.
                                if (n < 1 || n > 4)
                                    return std::vector<std::uint8_t> {};
                                // For the bytes 1A 32 12 12 the word is 0x1212321A; query 2 shifts
                                // it right by 8, and the cast keeps the lowest byte, 0x32.
                                return std::vector<std::uint8_t> { static_cast<std::uint8_t>(*answers >> (8 * (n - 1))) };
                            } });
    TestBridge bridge(systemConfig());

    // Offline (DLE EOT 1 bit 3), stopped at the paper end (DLE EOT 2 bit 5).
    set({ 0x1A, 0x32, 0x12, 0x12 });
    // 0x1A is the ready answer 0x12 with bit 3 added, and 0x32 is 0x12 with bit 5 added. The
    // offline answer leads to the other three queries, whose answers supply the reason in the
    // reply.
    EXPECT_EQ(printUsb(bridge.port(), 1208, 3605), status("Failed to print: the printer reports: paper out"));
    auto const everyQuery = hex("10 04 01  10 04 02  10 04 03  10 04 04");
    EXPECT_EQ(bed.written(printer), everyQuery);

    set({ 0x12, 0x12, 0x12, 0x12 });
    // A first answer of 0x12 reports nothing wrong, so queries 2 to 4 are not sent this time.
    EXPECT_EQ(printUsb(bridge.port(), 1208, 3605), status("Printed successfully"));
    // Asked before, and once more after the ticket, which confirms it arrived.
    auto expected = everyQuery;
    // The bed's record runs on across both requests: 12 bytes of queries from the refused ticket,
    // then 15 for the query and ticket, then 3 for the closing query, 30 in all.
    expected.insert(expected.end(), askedThenEmptyTicket.begin(), askedThenEmptyTicket.end());
    expected.insert(expected.end(), { 0x10, 0x04, 0x01 });
    EXPECT_EQ(bed.written(printer), expected);
    EXPECT_EQ(m_cupsd->jobCount("B_EPSON_TM-T20"), 0u);
}

TEST_F(UsbPrintRoute, AReadySerialPrinterPrints)
{
    FakeSerialBed bed;
    auto port = bed.addPort({ .tty = "ttyUSB0", .vendorId = 0x04B8, .productId = 0x0E15 });
    // The same answer serves each query number, and it is set before a bridge exists that could
    // ask.
    bed.setStatusAnswers(port, [](std::uint8_t) { return std::vector<std::uint8_t> { 0x12 }; });
    bed.startReading(port);
    TestBridge bridge(systemConfig());

    EXPECT_EQ(printUsb(bridge.port(), 1208, 3605), status("Printed successfully"));
    auto expected = askedThenEmptyTicket;
    // A printer that answers is asked again after the ticket, unlike the silent port above, so 18
    // bytes are expected instead of 15.
    expected.insert(expected.end(), { 0x10, 0x04, 0x01 });
    EXPECT_EQ(bed.waitForBytes(port, expected.size()), expected);
}

TEST_F(UsbPrintRoute, ASerialPrinterWithItsCoverOpenIsTold)
{
    FakeSerialBed bed;
    auto port = bed.addPort({ .tty = "ttyUSB0", .vendorId = 0x04B8, .productId = 0x0E15 });
    bed.setStatusAnswers(port, [](std::uint8_t n) {
        // Query 1 answers offline, which triggers the rest; query 2 answers 0x16, which is 0x12
        // with bit 2 added, and that becomes "cover open".
        return std::vector<std::uint8_t> { n == 1 ? std::uint8_t(0x1A) : n == 2 ? std::uint8_t(0x16) : std::uint8_t(0x12) };
    });
    bed.startReading(port);
    TestBridge bridge(systemConfig());

    EXPECT_EQ(printUsb(bridge.port(), 1208, 3605), status("Failed to print: the printer reports: cover open"));
    auto const everyQuery = hex("10 04 01  10 04 02  10 04 03  10 04 04");
    EXPECT_EQ(bed.waitForBytes(port, everyQuery.size()), everyQuery);
}

// Runs outside the fixture because its scheduler must have no queues, and so it needs its own
// check for the wrapper.
TEST(UsbPrintRouteWithoutFallback, TheClientLearnsWhyUsbFailed)
{
    if (!FakeUsbBed::available())
        GTEST_SKIP() << "needs umockdev-wrapper";
    FakeUsbBed noDevices;
    // Held until the end of the test, so that the bridge meets an empty scheduler and not a
    // missing one.
    auto cupsd = PrivateCupsd::start();
    ASSERT_TRUE(cupsd) << cupsd.error();
    TestBridge bridge(systemConfig());

    EXPECT_EQ(printUsb(bridge.port(), 1208, 3605),
        status("Failed to print: USB failed and no Windows printer available: IO error: USB device not found"));
}

namespace {

// Like status(), this inserts the text unescaped. The ids are fixed to the fakes' own, so both
// tills address the same device.
std::string textTicketBody(std::string const& text)
{
    return R"({"ticket_data":[{"type":"text","text":")" + text + R"("}],"connection_type":"usb","vendor_id":1208,"product_id":3605})";
}

// The text ticket's bytes after the status query, for a one-line text of "Mesa " and a digit.
std::vector<std::uint8_t> askedThenTextTicket(char digit)
{
    auto bytes = hex("10 04 01  1B 40  1B 74 13  1D 21 00  1B 2D 00  1B 45 00  1B 61 00  4D 65 73 61 20");
    // This is the one byte in which the two tickets differ, so they have equal length: 25 bytes
    // before it and 14 after, 40 in all.
    bytes.push_back(static_cast<std::uint8_t>(digit));
    auto const end = hex("1B 64 01  1B 3F 0A 00  1B 64 01  1D 56 41 00");
    bytes.insert(bytes.end(), end.begin(), end.end());
    return bytes;
}

// Two tills send a ticket to one device at the same moment.
std::array<std::string, 2> printTwoAtOnce(std::uint16_t port)
{
    // The async policy gives each request its own thread. Without it the library may defer the
    // work until get(), and the requests would run in turn and never compete.
    auto first = std::async(std::launch::async, [port] { return HttpClient(port).postJson("/print", textTicketBody("Mesa 4")).body; });
    auto second = std::async(std::launch::async, [port] { return HttpClient(port).postJson("/print", textTicketBody("Mesa 5")).body; });
    // Waits for both replies, so callers look at the device only after both requests have ended.
    return { first.get(), second.get() };
}

// Both tickets whole, one after the other, in whichever order they came.
bool bothWholeOneAfterTheOther(std::vector<std::uint8_t> const& written)
{
    // Which thread gets there first is not fixed, so both orders pass. Interleaved, missing or
    // repeated bytes match neither.
    auto const four = askedThenTextTicket('4');
    auto const five = askedThenTextTicket('5');
    auto inOrder = four;
    inOrder.insert(inOrder.end(), five.begin(), five.end());
    auto otherOrder = five;
    otherOrder.insert(otherOrder.end(), four.begin(), four.end());
    return written == inOrder || written == otherOrder;
}

}

TEST_F(UsbPrintRoute, TwoTicketsAtOnceForOneUsbPrinterBothPrintOnItOneAfterTheOther)
{
    FakeUsbBed bed;
    auto printer = bed.add({ .vendorId = 0x04B8, .productId = 0x0E15 });
    TestBridge bridge(systemConfig());

    for (auto const& reply : printTwoAtOnce(bridge.port()))
        EXPECT_EQ(reply, status("Printed successfully"));
    EXPECT_TRUE(bothWholeOneAfterTheOther(bed.written(printer))) << "written: " << bed.written(printer).size() << " bytes";
    // The job counts and the accepted connections below are both checked, since a job could be
    // queued without yet having reached its printer.
    EXPECT_EQ(m_cupsd->jobCount("B_EPSON_TM-T20"), 0u) << "a device busy with our own job is no reason to fall back";
    EXPECT_EQ(m_office.acceptedCount() + m_epson.acceptedCount() + m_hp.acceptedCount(), 0u);
}

TEST_F(UsbPrintRoute, TwoTicketsAtOnceForOneSerialPrinterBothPrintOnItOneAfterTheOther)
{
    FakeSerialBed bed;
    auto port = bed.addPort({ .tty = "ttyUSB0", .vendorId = 0x04B8, .productId = 0x0E15 });
    bed.startReading(port);
    TestBridge bridge(systemConfig());

    for (auto const& reply : printTwoAtOnce(bridge.port()))
        EXPECT_EQ(reply, status("Printed successfully"));
    // Either digit gives the same size, so this is 80 bytes whichever ticket came first.
    auto const total = 2 * askedThenTextTicket('4').size();
    EXPECT_TRUE(bothWholeOneAfterTheOther(bed.waitForBytes(port, total)));
    EXPECT_EQ(m_cupsd->jobCount("B_EPSON_TM-T20"), 0u) << "a port busy with our own job is no reason to fall back";
    EXPECT_EQ(m_office.acceptedCount() + m_epson.acceptedCount() + m_hp.acceptedCount(), 0u);
}
