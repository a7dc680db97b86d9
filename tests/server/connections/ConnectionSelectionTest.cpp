/*
 * Calls the print operations directly, without a bridge, to check which printer a job reaches and
 * what error the caller gets. Most cases hand the operation scripted transports, which log each
 * attempt in order and record the printed bytes, so a test can compare the whole path taken and
 * not only its end. The others use the system's transports against loopback printers, a fake
 * serial bed and a private scheduler, to show that the same choices hold there. The tickets are
 * arbitrary bytes, which must come out as they went in.
 */
#include "ConnectionSelection.h"

#include "FakeNetworkPrinter.h"
#include "FakeSerialPorts.h"
#include "PrivateCupsd.h"
#include "RecordingSink.h"
#include "TicketStandIn.h"

#include <gtest/gtest.h>

#include <map>

using namespace pexolin;
using namespace pexolin::test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t hp = 1008;
constexpr std::uint16_t canon = 1193;
constexpr std::uint16_t epson = 1208;
// Shows up in the call log in decimal, as 3605.
constexpr std::uint16_t receiptPrinter = 0x0E15;

// Transports whose every step is scripted and recorded, for the choices
// the selection makes. Each sink it hands out records into `printed`,
// keyed by the transport and the printer it reached.
struct ScriptedTransports {
    // With the defaults no route is open: USB fails, no serial port is found and no printer is
    // installed. A test opens just the routes it needs.
    bool usbOpens { false };
    std::optional<std::string> serialPort;
    // Keeps a listing that failed apart from one that succeeded and was empty, because the
    // operation has to cope with both.
    std::expected<std::vector<WindowsPrinter>, DeviceError> installed { std::vector<WindowsPrinter> {} };
    // Applies to spooler sinks only; USB and serial sinks get no failures.
    SinkFaults spoolerFailures;

    // The keys are "usb", "serial <port>" and "spooler <printer>". A key exists only if that sink
    // was opened.
    std::map<std::string, std::shared_ptr<SinkRecord>> printed;
    std::vector<std::string> calls;

    // Each opening puts a new record in place of the old one, so after a probe and a real opening
    // of the same port, only the second one's bytes are found here. The caller gets a shared
    // reference, so the record outlasts the sink.
    std::shared_ptr<SinkRecord> record(std::string const& name)
    {
        auto& slot = printed[name];
        slot = std::make_shared<SinkRecord>();
        return slot;
    }

    // The functions capture this object by pointer, so it must stay where it is and outlive the
    // transports made from it. Each one logs its call before it settles the outcome, so failed
    // attempts appear in the log as well.
    Transports transports()
    {
        Transports result;
        // Refuses every connection; the timeout it was given is not logged.
        result.openNetwork = [this](std::string const& host, std::uint16_t port, std::optional<std::chrono::milliseconds>) -> SinkResult {
            calls.push_back("network " + host + ":" + std::to_string(port));
            return std::unexpected(DeviceError::io("Connection refused"));
        };
        result.openUsb = [this](std::uint16_t vendorId, std::uint16_t productId) -> SinkResult {
            calls.push_back("usb " + std::to_string(vendorId) + ":" + std::to_string(productId));
            if (!usbOpens)
                return std::unexpected(DeviceError::io("USB device not found"));
            return RecordingSink::open(record("usb"));
        };
        result.findSerialPort = [this](std::uint16_t vendorId, std::uint16_t productId) {
            calls.push_back("find serial " + std::to_string(vendorId) + ":" + std::to_string(productId));
            return serialPort;
        };
        result.openSerial = [this](std::string const& name) -> SinkResult {
            calls.push_back("open serial " + name);
            return RecordingSink::open(record("serial " + name));
        };
        result.listInstalledPrinters = [this] {
            calls.push_back("list installed");
            return installed;
        };
        // Opening always succeeds, so a scripted spooler failure strikes later, while the ticket
        // is being printed.
        result.openSpooler = [this](std::string const& name) -> SinkResult {
            calls.push_back("spooler " + name);
            return RecordingSink::open(record("spooler " + name), spoolerFailures);
        };
        return result;
    }
};

// All get the same second field, so a match on the maker can come only from the name.
std::vector<WindowsPrinter> printersNamed(std::initializer_list<char const*> names)
{
    std::vector<WindowsPrinter> printers;
    for (auto const* name : names)
        printers.push_back({ name, "Generic / Text Only" });
    return printers;
}

}

// In the "Hewlett" case both names fit the vendor. The first printer wins through its later
// keyword, although the second has the earlier keyword "hp"; trying keywords first would pick "HP
// Receipt". The log shows that USB and the serial lookup both come before the list of printers.
TEST(UsbPrintOperation, FallsBackToTheInstalledPrinterNamedAfterTheVendor)
{
    struct Case {
        char const* name;
        std::uint16_t vendorId;
        std::vector<WindowsPrinter> printers;
        char const* chosen;
    };
    Case const cases[] = {
        { "the maker's printer listed second", epson, printersNamed({ "Office PDF", "EPSON TM-T20" }), "EPSON TM-T20" },
        { "a keyword anywhere in the name, any case", hp, printersNamed({ "Office PDF", "Kitchen LaserJetHP200" }), "Kitchen LaserJetHP200" },
        { "printers are tried before keywords", hp, printersNamed({ "Ticketera Hewlett", "HP Receipt" }), "Ticketera Hewlett" },
        { "a vendor outside the table takes the first", 0x1234, printersNamed({ "Office PDF", "EPSON TM-T20" }), "Office PDF" },
        { "no name with the maker's keywords takes the first", canon, printersNamed({ "Office PDF", "EPSON TM-T20" }), "Office PDF" },
        { "the name is used exactly as listed", epson, printersNamed({ "Caja 1 (Epson TM-T88V)" }), "Caja 1 (Epson TM-T88V)" },
    };
    auto const ticket = ticketLikeBytes(500);
    for (auto const& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ScriptedTransports scripted;
        scripted.installed = testCase.printers;

        auto const result = usbPrintOperation(testCase.vendorId, receiptPrinter, scripted.transports(), writeTicket(ticket));

        ASSERT_TRUE(result) << result.error().message;
        std::string const spooler = std::string("spooler ") + testCase.chosen;
        // The vendor id is logged in decimal, so 0x1234 is expected as "usb 4660:3605".
        std::vector<std::string> const expectedCalls { "usb " + std::to_string(testCase.vendorId) + ":3605",
            "find serial " + std::to_string(testCase.vendorId) + ":3605", "list installed", spooler };
        EXPECT_EQ(scripted.calls, expectedCalls);
        // Must stop the test if the key is absent: the lookup below would insert an empty pointer
        // and then dereference it.
        ASSERT_TRUE(scripted.printed.contains(spooler));
        EXPECT_EQ(scripted.printed[spooler]->stream(), ticket);
    }
}

// An empty list and a failed listing end the same way. The client sees the USB error in both
// cases, and the listing's own "WMI query failed" is not passed on.
TEST(UsbPrintOperation, WithoutAnyFallbackTheClientLearnsWhyUsbFailed)
{
    for (auto const& installed : { std::expected<std::vector<WindowsPrinter>, DeviceError> { std::vector<WindowsPrinter> {} },
             std::expected<std::vector<WindowsPrinter>, DeviceError> { std::unexpected(DeviceError::io("WMI query failed")) } }) {
        ScriptedTransports scripted;
        scripted.installed = installed;
        auto renders = std::make_shared<int>(0);

        auto const result = usbPrintOperation(epson, receiptPrinter, scripted.transports(), writeTicket(ticketLikeBytes(10), 64, renders));

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "USB failed and no Windows printer available: IO error: USB device not found");
        // With no sink to print to, the renderer must not be started at all.
        EXPECT_EQ(*renders, 0);
    }
}

// The serial port and the Epson printer are there as temptations. Once the USB device has opened,
// its result is final, even if printing fails, since part of the ticket may already be on paper
// and a fallback could print it again.
TEST(UsbPrintOperation, AnOpenUsbPrinterWinsAndKeepsItsFailures)
{
    for (bool const printingFails : { false, true }) {
        ScriptedTransports scripted;
        scripted.usbOpens = true;
        scripted.serialPort = "/dev/ttyUSB0";
        scripted.installed = printersNamed({ "EPSON TM-T20" });
        auto const ticket = ticketLikeBytes(200);
        // Wrapped in RenderTicket because both branches of the conditional need one common type.
        RenderTicket const render = printingFails ? RenderTicket([](std::unique_ptr<PrinterSink>) -> std::expected<void, Failure> {
            return std::unexpected(Failure("IO error: endpoint STALL condition"));
        })
                                                  : writeTicket(ticket);

        auto const result = usbPrintOperation(epson, receiptPrinter, scripted.transports(), render);

        // A single entry: not even the lookup of the serial port was made.
        EXPECT_EQ(scripted.calls, std::vector<std::string> { "usb 1208:3605" });
        if (printingFails) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, "IO error: endpoint STALL condition");
        } else {
            ASSERT_TRUE(result);
            EXPECT_EQ(scripted.printed["usb"]->stream(), ticket);
        }
    }
}

// The log ends with the port, so the installed printers were never listed, although one matches
// the vendor.
TEST(UsbPrintOperation, TheDevicesSerialPortWinsOverAMatchingInstalledPrinter)
{
    ScriptedTransports scripted;
    scripted.serialPort = "/dev/ttyUSB1";
    scripted.installed = printersNamed({ "EPSON TM-T20" });
    auto const ticket = ticketLikeBytes(300);

    auto const result = usbPrintOperation(epson, receiptPrinter, scripted.transports(), writeTicket(ticket));

    ASSERT_TRUE(result) << result.error().message;
    // The probe, then the sink that prints.
    std::vector<std::string> const expectedCalls { "usb 1208:3605", "find serial 1208:3605", "open serial /dev/ttyUSB1",
        "open serial /dev/ttyUSB1" };
    EXPECT_EQ(scripted.calls, expectedCalls);
    // Opening the port a second time replaced the probe's record, so this is the stream of the
    // printing sink alone.
    EXPECT_EQ(scripted.printed["serial /dev/ttyUSB1"]->stream(), ticket);
}

// Both names match the vendor, so a second candidate is ready. The sink opens and fails only at
// its flush, and that error goes to the caller unchanged.
TEST(UsbPrintOperation, AFailedSpoolerPrintTriesNoOtherPrinter)
{
    ScriptedTransports scripted;
    scripted.installed = printersNamed({ "EPSON TM-T20", "EPSON TM-T88" });
    scripted.spoolerFailures = { .failFlush = true, .error = DeviceError::io("Failed to write to printer") };

    auto const result = usbPrintOperation(epson, receiptPrinter, scripted.transports(), writeTicket(ticketLikeBytes(100)));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "IO error: Failed to write to printer");
    EXPECT_EQ(scripted.calls.back(), "spooler EPSON TM-T20");
    // Checking the last call alone would miss an earlier attempt at another printer, so the
    // spooler calls are counted as well.
    EXPECT_EQ(std::count_if(scripted.calls.begin(), scripted.calls.end(), [](auto const& call) { return call.starts_with("spooler"); }), 1);
}

// The message stays general, and the reason, "Connection refused", is kept only as the cause. The
// renderer is not called without a connection.
TEST(NetworkPrintOperation, AnUnreachablePrinterShowsOnlyThatTheDriverFailed)
{
    ScriptedTransports scripted;
    auto renders = std::make_shared<int>(0);

    auto const result = networkPrintOperation(
        "127.0.0.1", 9100, std::nullopt, scripted.transports(), writeTicket(ticketLikeBytes(10), 64, renders));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Failed to open network driver");
    ASSERT_TRUE(result.error().cause);
    EXPECT_EQ(result.error().cause->message, "IO error: Connection refused");
    EXPECT_EQ(scripted.calls, std::vector<std::string> { "network 127.0.0.1:9100" });
    EXPECT_EQ(*renders, 0);
}

// Unlike a spooler job, a direct connection carries the ticket alone, with no line feed added at
// the end.
TEST(NetworkPrintOperation, PrintsThroughTheConnectedPrinter)
{
    FakeNetworkPrinter printer;
    auto const ticket = ticketLikeBytes(5'000);

    auto const result = networkPrintOperation("127.0.0.1", printer.port(), 2s, systemTransports(), writeTicket(ticket));

    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(printer.waitForClosed(1, 5s));
    EXPECT_EQ(printer.connections().at(0), ticket);
}

// The whole fallback with the system's own transports: no USB printer (the
// umockdev bed has no USB devices), ports from the bed, queues of a private
// scheduler printing to loopback fake printers.
class UsbFallbackOnTheSystemsTransports : public ::testing::Test {
protected:
    // Runs once for the whole suite, so its tests share one scheduler and two printers. If the
    // scheduler fails to start, s_cupsd stays null, and SetUp() then fails each test instead of
    // letting it dereference the pointer.
    static void SetUpTestSuite()
    {
        auto started = PrivateCupsd::start();
        ASSERT_TRUE(started) << started.error();
        s_cupsd = std::move(*started);
        s_office = std::make_unique<FakeNetworkPrinter>();
        s_receipt = std::make_unique<FakeNetworkPrinter>();
        // Listed in this order: CUPS sorts queues by name.
        auto office = s_cupsd->addQueue("Office_PDF", PrivateCupsd::socketDevice(s_office->port()));
        // This queue is listed first and names no maker, so it would get the ticket if the vendor
        // match did not work.
        ASSERT_TRUE(office) << office.error();
        auto receipt = s_cupsd->addQueue("Receipt_EPSON_TM-T20", PrivateCupsd::socketDevice(s_receipt->port()), "EPSON TM-T20 Receipt");
        ASSERT_TRUE(receipt) << receipt.error();
    }

    // Static objects would otherwise live until the program exits. The printers go first, then the
    // scheduler that prints to them.
    static void TearDownTestSuite()
    {
        s_office.reset();
        s_receipt.reset();
        s_cupsd.reset();
    }

    void SetUp() override { ASSERT_TRUE(s_cupsd) << "no scheduler"; }

    // Jobs and connections add up from test to test, so a test that prints must compare with a
    // count taken beforehand and not with a fixed number.
    static std::unique_ptr<PrivateCupsd> s_cupsd;
    static std::unique_ptr<FakeNetworkPrinter> s_office;
    static std::unique_ptr<FakeNetworkPrinter> s_receipt;
};

std::unique_ptr<PrivateCupsd> UsbFallbackOnTheSystemsTransports::s_cupsd;
std::unique_ptr<FakeNetworkPrinter> UsbFallbackOnTheSystemsTransports::s_office;
std::unique_ptr<FakeNetworkPrinter> UsbFallbackOnTheSystemsTransports::s_receipt;

TEST_F(UsbFallbackOnTheSystemsTransports, WithoutASerialPortTheVendorsQueueGetsTheTicketAsOneJob)
{
    FakeSerialBed bed;
    // A port is present but belongs to another device, so the lookup must compare the ids and not
    // take whatever port it finds.
    bed.addPort({ .tty = "ttyUSB0", .vendorId = 0x0403, .productId = 0x6001 });
    auto const ticket = ticketLikeBytes(30'000);
    // Also the index of the connection that this ticket will open.
    auto const before = s_receipt->acceptedCount();

    auto const result = usbPrintOperation(epson, receiptPrinter, systemTransports(), writeTicket(ticket, 128));

    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(s_receipt->waitForClosed(before + 1, 10s));
    auto expected = ticket;
    expected.push_back(0x0A); // LF ending every spooler job
    // The ticket is handed over in many pieces, yet all of it must arrive on one connection, in
    // order and with only the line feed added.
    EXPECT_EQ(s_receipt->connections().at(before), expected);
    // An absolute zero works here because no test of the suite prints to the office queue.
    EXPECT_EQ(s_office->acceptedCount(), 0u);
}

TEST_F(UsbFallbackOnTheSystemsTransports, TheDevicesSerialPortWinsOverItsQueue)
{
    FakeSerialBed bed;
    auto const port = bed.addPort({ .tty = "ttyUSB0", .vendorId = epson, .productId = receiptPrinter });
    bed.startReading(port);
    auto const ticket = ticketLikeBytes(8'000);
    // Other tests may already have sent jobs to this queue, so only a change in the count matters.
    auto const jobsBefore = s_cupsd->jobCount("Receipt_EPSON_TM-T20");

    auto const result = usbPrintOperation(epson, receiptPrinter, systemTransports(), writeTicket(ticket, 128));

    ASSERT_TRUE(result) << result.error().message;
    // The comparison starts at the port's first byte, so a probe that wrote anything to the port
    // would show up here.
    EXPECT_EQ(bed.waitForBytes(port, ticket.size()), ticket);
    EXPECT_EQ(s_cupsd->jobCount("Receipt_EPSON_TM-T20"), jobsBefore);
    EXPECT_EQ(s_cupsd->jobCount("Office_PDF"), 0u);
}

// Kept out of the fixture, whose scheduler has queues that would take the ticket. The scheduler
// started here is given none, and the bed no port, so each step of the fallback comes up empty.
TEST(UsbFallback, WithNothingToFallBackToTheUsbErrorIsShown)
{
    // Neither a USB device, nor a port, nor a scheduler with queues.
    FakeSerialBed bed;
    auto cupsd = PrivateCupsd::start();
    ASSERT_TRUE(cupsd) << cupsd.error();

    auto const result = usbPrintOperation(epson, receiptPrinter, systemTransports(), writeTicket(ticketLikeBytes(10)));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "USB failed and no Windows printer available: IO error: USB device not found");
}
