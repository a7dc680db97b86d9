/*
 * Exercises the serial connection layer on ports supplied by a FakeSerialBed, so lookup by USB
 * identifiers, opening, writing and the print job all run without a printer. Tests that use a bed
 * create it first and add their ports before listing or opening, since the bed decides what the
 * serial library sees. The job tests give serialPrintJob an opener and a rendering callback: the
 * opener is called once as a probe and once more for the sink that carries the ticket. The last
 * test replaces the bed with scripted opens to walk through the job's error messages.
 */
#include "SerialPrinterSink.h"

#include "FakeSerialPorts.h"
#include "RecordingSink.h"
#include "SerialPort.h"
#include "TicketStandIn.h"

#include <gtest/gtest.h>
#include <libserialport.h>

#include <chrono>
#include <deque>
#include <string>
#include <termios.h>
#include <vector>

using namespace pexolin;
using namespace pexolin::test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t epson = 0x04B8;
constexpr std::uint16_t receiptPrinter = 0x0E15;

// The ports libserialport lists, in its own order.
std::vector<std::string> listedPorts()
{
    // A failed listing gives an empty vector, which the callers' size checks turn into a test
    // failure.
    std::vector<std::string> names;
    sp_port** list = nullptr;
    if (sp_list_ports(&list) != SP_OK)
        return names;
    // The library ends its array with a null entry and keeps ownership of the names, so they are
    // copied into strings before the list is freed.
    for (auto** entry = list; *entry; ++entry)
        names.emplace_back(sp_get_port_name(*entry));
    sp_free_port_list(list);
    return names;
}

// Opens through the real SerialPrinterSink. Unwrapping the result by hand moves the sink into a
// SinkResult and passes an error on unchanged.
OpenSerial realPorts()
{
    return [](std::string const& name) -> SinkResult {
        auto sink = SerialPrinterSink::open(name);
        if (!sink)
            return std::unexpected(sink.error());
        return std::move(*sink);
    };
}

}

TEST(FindSerialPort, TakesTheFirstUsbPortOfTheDeviceInTheLibrarysOrder)
{
    FakeSerialBed bed;
    bed.addPort({ .tty = "ttyUSB0", .vendorId = epson, .productId = receiptPrinter, .usbPort = 1 });
    bed.addPort({ .tty = "ttyUSB1", .vendorId = 0x0403, .productId = 0x6001, .usbPort = 2 });
    bed.addPort({ .tty = "ttyUSB2", .vendorId = epson, .productId = receiptPrinter, .usbPort = 3 });

    auto const listed = listedPorts();
    // Exactly three: a port of the host machine showing up in the list would fail here rather than
    // disturb the choice below.
    ASSERT_EQ(listed.size(), 3u);
    // Whichever of the two matching ports the library lists first wins.
    std::string firstMatch;
    for (auto const& name : listed) {
        if (name != "/dev/ttyUSB1") {
            firstMatch = name;
            break;
        }
    }
    EXPECT_EQ(findSerialPort(epson, receiptPrinter), firstMatch);
    EXPECT_EQ(findSerialPort(0x0403, 0x6001), "/dev/ttyUSB1");
    // Both halves of the pair must match.
    EXPECT_EQ(findSerialPort(epson, 0x6001), std::nullopt);
    EXPECT_EQ(findSerialPort(0x0403, receiptPrinter), std::nullopt);
}

// The native port carries the very identifiers searched for, so only its kind can rule it out.
TEST(FindSerialPort, NeverChoosesAPortThatIsNotOfUsbKind)
{
    FakeSerialBed bed;
    bed.addPort({ .tty = "ttyS4", .kind = FakeSerialKind::Native, .vendorId = epson, .productId = receiptPrinter, .usbPort = 4 });
    // Without this check the lookup could return nullopt merely because the library never listed
    // the port.
    ASSERT_EQ(listedPorts().size(), 1u);
    EXPECT_EQ(findSerialPort(epson, receiptPrinter), std::nullopt);

    // The native port is still present, so the search has to pass over it and not give up when it
    // meets one.
    bed.addPort({ .tty = "ttyUSB3", .vendorId = epson, .productId = receiptPrinter, .usbPort = 5 });
    EXPECT_EQ(findSerialPort(epson, receiptPrinter), "/dev/ttyUSB3");
}

TEST(FindSerialPort, FindsNothingWithoutPorts)
{
    FakeSerialBed bed;
    EXPECT_EQ(findSerialPort(epson, receiptPrinter), std::nullopt);
}

TEST(SerialPrintJob, ThePortReceivesTheWholeTicketAt9600EightNoneOne)
{
    FakeSerialBed bed;
    auto const port = bed.addPort({ .tty = "ttyUSB0" });
    bed.startReading(port);
    auto const ticket = ticketLikeBytes(20'000);

    // Zeroed, so if the callback never filled it in, the speed would read as 0 and not as B9600.
    termios settings {};
    auto const render = writeTicket(ticket, 100);
    // The settings are read while the sink is still open. render takes ownership of it, so the
    // sink is gone once render returns.
    auto const result = serialPrintJob(bed.devicePath(port), realPorts(), [&](std::unique_ptr<PrinterSink> sink) {
        // The printer side shares the line settings the program chose.
        tcgetattr(bed.printerSide(port), &settings);
        return render(std::move(sink));
    });

    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(bed.waitForBytes(port, ticket.size()), ticket);
    EXPECT_EQ(cfgetospeed(&settings), B9600);
    // CSIZE masks a field of several bits, so it is compared as a whole; a plain truth test would
    // also accept CS7.
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(settings.c_cflag & PARENB);
    EXPECT_FALSE(settings.c_cflag & CSTOPB);
    EXPECT_FALSE(settings.c_cflag & CRTSCTS);
    EXPECT_FALSE(settings.c_iflag & (IXON | IXOFF));
}

TEST(SerialPrinterSink, ASlowPrinterThatKeepsTakingDataGetsTheWholeTicket)
{
    FakeSerialBed bed;
    auto const port = bed.addPort({ .tty = "ttyUSB0" });
    // Far slower overall than the one-second limit, but never stalled that long.
    bed.startReading(port, 4096, 250ms);
    // At 4096 bytes per 250 ms, 48 KiB takes 12 reads, about 3 s: well past the limit as a total,
    // while each pause stays at a quarter of it.
    auto const ticket = ticketLikeBytes(48 * 1024);

    auto sink = SerialPrinterSink::open(bed.devicePath(port));
    ASSERT_TRUE(sink) << sink.error().message;
    auto const started = std::chrono::steady_clock::now();
    auto const written = (*sink)->write(ticket);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_TRUE((*sink)->flush());
    // Proves that the limit applies to time without progress: the transfer outlasted it and still
    // succeeded. With a smaller ticket or a faster reader this would fail, as the test would no
    // longer show anything.
    EXPECT_GT(std::chrono::steady_clock::now() - started, SerialPort::progressTimeout);
    EXPECT_EQ(bed.waitForBytes(port, ticket.size(), 10s), ticket);
}

TEST(SerialPrinterSink, AStalledPrinterFailsTheWriteAfterASecondWithoutProgress)
{
    FakeSerialBed bed;
    auto const port = bed.addPort({ .tty = "ttyUSB0" });
    // Nobody reads: once the PTY's buffers are full nothing moves.
    auto sink = SerialPrinterSink::open(bed.devicePath(port));
    ASSERT_TRUE(sink) << sink.error().message;

    auto const started = std::chrono::steady_clock::now();
    // 1 MiB is far more than the PTY buffers hold, so the write must block; a small ticket could
    // vanish into the buffers and succeed.
    auto const written = (*sink)->write(ticketLikeBytes(1024 * 1024));
    auto const took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), DeviceError::io("timed out writing to the serial port"));
    // A loose bound, leaving room for a busy machine on top of the one-second limit.
    EXPECT_LT(took, 5s);
}

TEST(SerialPrinterSink, OpenFailuresCarryTheLibrarysDescription)
{
    FakeSerialBed bed;
    auto const port = bed.addPort({ .tty = "ttyUSB0" });
    bed.refuseOpen(port, true);

    auto refused = SerialPrinterSink::open(bed.devicePath(port));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), DeviceError::io("Input/output error"));

    // A name the bed never created gets a message of its own that includes the path, unlike a port
    // that exists but refuses to open.
    auto missing = SerialPrinterSink::open("/dev/ttyUSB9");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), DeviceError::io("serial port not found: /dev/ttyUSB9"));
}

TEST(SerialPrintJob, APortThatFailsTheProbeButOpensAgainStillGetsTheTicket)
{
    FakeSerialBed bed;
    auto const port = bed.addPort({ .tty = "ttyUSB0" });
    bed.startReading(port);
    bed.refuseOpen(port, true);
    auto const ticket = ticketLikeBytes(4'000);

    int opens = 0;
    // The real open runs before the refusal is lifted, so the first call fails and the second
    // succeeds. Lifting it first would let the probe pass and test the ordinary path.
    auto const openOnceRefused = [&](std::string const& name) {
        auto sink = realPorts()(name);
        // The adapter recovers right after the probe.
        if (++opens == 1)
            bed.refuseOpen(port, false);
        return sink;
    };
    auto const result = serialPrintJob(bed.devicePath(port), openOnceRefused, writeTicket(ticket));

    ASSERT_TRUE(result) << result.error().message;
    // One failed probe and one retry; a third open would mean that the job keeps trying.
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(bed.waitForBytes(port, ticket.size()), ticket);
}

TEST(SerialPrintJob, APortThatNeverOpensNamesTheSecondFailure)
{
    FakeSerialBed bed;
    auto const port = bed.addPort({ .tty = "ttyUSB0" });
    bed.refuseOpen(port, true);

    // The refusal is never lifted, so probe and retry both fail, and the message joins the fixed
    // prefix to the device error's bare text.
    auto const result = serialPrintJob(bed.devicePath(port), realPorts(), writeTicket(ticketLikeBytes(100)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Failed to open COM port for direct commands: Input/output error");
}

// The job's decisions around the port, with scripted opens.
TEST(SerialPrintJob, ReportsEachPathWithItsOwnMessage)
{
    // Used for refused opens and for sink faults alike. Its bare text appears after a prefix in a
    // message, while its display text adds "IO error: " and appears in causes or as the renderer's
    // own report.
    auto const failure = DeviceError::io("Access is denied.");
    struct Case {
        char const* name;
        std::vector<std::optional<SinkFaults>> opens; // nullopt: that open fails
        std::optional<std::string> message;           // nullopt: the job succeeds
        // nullopt means the cause is not checked, not that there must be none.
        std::optional<std::string> cause;
    };
    // A write fault reads differently on the two paths: after a good probe the renderer's text
    // comes through as the message, while after a failed probe the job reports its own message and
    // keeps the device error as the cause.
    Case const cases[] = {
        { "probe and sink open", { SinkFaults {}, SinkFaults {} }, std::nullopt, std::nullopt },
        { "sink cannot open after the probe", { SinkFaults {}, std::nullopt }, "Failed to create serial driver",
            "IO error: Access is denied." },
        { "printing through the sink fails", { SinkFaults {}, SinkFaults { .failWrite = 1, .error = failure } },
            "IO error: Access is denied.", std::nullopt },
        { "second open after a failed probe", { std::nullopt, SinkFaults {} }, std::nullopt, std::nullopt },
        { "neither open works", { std::nullopt, std::nullopt }, "Failed to open COM port for direct commands: Access is denied.",
            "IO error: Access is denied." },
        { "second open, then the write fails", { std::nullopt, SinkFaults { .failWrite = 1, .error = failure } },
            "Failed to write init commands to serial port", "IO error: Access is denied." },
        { "second open, then the drain fails", { std::nullopt, SinkFaults { .failFlush = true, .error = failure } },
            "Failed to flush serial port", "IO error: Access is denied." },
    };
    auto const ticket = ticketLikeBytes(300);
    for (auto const& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A fresh copy of the script, used up from the front: the first entry answers the probe,
        // the second the open that follows.
        std::deque<std::optional<SinkFaults>> opens(testCase.opens.begin(), testCase.opens.end());
        std::vector<std::shared_ptr<SinkRecord>> sinks;
        auto const open = [&](std::string const& name) -> SinkResult {
            EXPECT_EQ(name, "COM3");
            // Calling front() on an empty deque is undefined, so a surplus open is reported and
            // refused instead.
            if (opens.empty()) {
                ADD_FAILURE() << "opened more often than expected";
                return std::unexpected(failure);
            }
            auto next = opens.front();
            opens.pop_front();
            if (!next)
                return std::unexpected(failure);
            // The record is shared because the job owns and destroys the sink, while the checks
            // below still need what it received.
            sinks.push_back(std::make_shared<SinkRecord>());
            return RecordingSink::open(sinks.back(), *next);
        };

        auto const result = serialPrintJob("COM3", open, writeTicket(ticket));

        // Catches the opposite mistake to the one above: a job that stops before making every open
        // the case expects.
        EXPECT_TRUE(opens.empty());
        // With a good probe there are two sinks and the loop checks the first; with a failed probe
        // there is one, so the loop has nothing to check.
        if (!testCase.message) {
            ASSERT_TRUE(result) << result.error().message;
            // Only the last sink opened carries the ticket; a probe writes nothing.
            for (std::size_t i = 0; i + 1 < sinks.size(); ++i)
                EXPECT_TRUE(sinks[i]->stream().empty());
            EXPECT_EQ(sinks.back()->stream(), ticket);
            EXPECT_EQ(sinks.back()->flushCalls, 1u);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, *testCase.message);
        if (testCase.cause) {
            ASSERT_TRUE(result.error().cause);
            EXPECT_EQ(result.error().cause->message, *testCase.cause);
        }
    }
}
