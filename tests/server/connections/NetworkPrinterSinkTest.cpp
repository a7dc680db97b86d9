#include "NetworkPrinterSink.h"

#include "ByteVector.h"
#include "FakeNetworkPrinter.h"
#include "PrintDeviceError.h"

#include <gtest/gtest.h>

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace pexolin;
using pexolin::test::FakeNetworkPrinter;
using namespace std::chrono_literals;

namespace {

using pexolin::test::ByteVector;

}

TEST(NetworkPrinterSink, EachWriteReachesThePrinterInOrderOnOneConnection)
{
    FakeNetworkPrinter printer;
    {
        auto sink = NetworkPrinterSink::open("127.0.0.1", printer.port());
        ASSERT_TRUE(sink) << sink.error().display();
        EXPECT_EQ((*sink)->host(), "127.0.0.1");
        EXPECT_EQ((*sink)->port(), printer.port());
        EXPECT_EQ((*sink)->writeTimeout(), 5000ms);

        ByteVector const init { 0x1B, 0x40 };      // ESC @
        ByteVector const text { 'H', 'i', 0x0A };  // "Hi" LF
        ByteVector const cut { 0x1D, 0x56, 0x00 }; // GS V 0
        ASSERT_TRUE((*sink)->write(init));
        ASSERT_TRUE((*sink)->write(ByteVector {}));
        ASSERT_TRUE((*sink)->write(text));
        ASSERT_TRUE((*sink)->flush());
        ASSERT_TRUE((*sink)->write(cut));
    }
    ASSERT_TRUE(printer.waitForClosed(1));
    auto connections = printer.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0], (ByteVector { 0x1B, 0x40, 'H', 'i', 0x0A, 0x1D, 0x56, 0x00 }));
}

TEST(NetworkPrinterSink, ALargeWriteArrivesWhole)
{
    FakeNetworkPrinter printer;
    ByteVector big(4 * 1024 * 1024);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 31 + (i >> 13));
    {
        auto sink = NetworkPrinterSink::open("127.0.0.1", printer.port());
        ASSERT_TRUE(sink);
        ASSERT_TRUE((*sink)->write(big));
    }
    ASSERT_TRUE(printer.waitForClosed(1));
    EXPECT_EQ(printer.connections().at(0), big);
}

TEST(NetworkPrinterSink, FlushSendsNothing)
{
    FakeNetworkPrinter printer;
    {
        auto sink = NetworkPrinterSink::open("127.0.0.1", printer.port());
        ASSERT_TRUE(sink);
        EXPECT_TRUE((*sink)->flush());
    }
    ASSERT_TRUE(printer.waitForClosed(1));
    EXPECT_TRUE(printer.connections().at(0).empty());
}

// "localhost" resolves to ::1 and 127.0.0.1 here; the printer listens on the
// IPv4 address only, so whichever comes first, the one that accepts is used.
TEST(NetworkPrinterSink, AHostNameConnectsToTheFirstAddressThatAccepts)
{
    FakeNetworkPrinter printer;
    {
        auto sink = NetworkPrinterSink::open("localhost", printer.port());
        ASSERT_TRUE(sink) << sink.error().display();
        ASSERT_TRUE((*sink)->write(ByteVector { 0x0A }));
    }
    ASSERT_TRUE(printer.waitForClosed(1));
    EXPECT_EQ(printer.connections().at(0), ByteVector { 0x0A });
}

TEST(NetworkPrinterSink, OpenFailuresCarryTheSystemsText)
{
    std::uint16_t const refused = FakeNetworkPrinter::refusingPort();
    struct Case {
        char const* name;
        std::string host;
        std::optional<std::chrono::milliseconds> connectTimeout;
        std::string message;
    } const cases[] = {
        { "refused", "127.0.0.1", std::nullopt, std::strerror(ECONNREFUSED) },
        { "refused with a time-out", "127.0.0.1", 1000ms, std::strerror(ECONNREFUSED) },
        { "refused on IPv6 loopback", "::1", std::nullopt, std::strerror(ECONNREFUSED) },
        // The port is never taken from the host text: this is a name to look up.
        { "port suffix", "127.0.0.1:" + std::to_string(refused), std::nullopt, gai_strerror(EAI_NONAME) },
        { "empty host", "", std::nullopt, gai_strerror(EAI_NONAME) },
        { "name with a time-out", "localhost", 1000ms, "invalid IP address syntax" },
        { "port suffix with a time-out", "127.0.0.1:9100", 1000ms, "invalid IP address syntax" },
    };
    for (auto const& c : cases) {
        auto sink = NetworkPrinterSink::open(c.host, refused, c.connectTimeout);
        ASSERT_FALSE(sink) << c.name;
        EXPECT_EQ(sink.error(), DeviceError::io(c.message)) << c.name;
    }
}

TEST(NetworkPrinterSink, AConnectionTimeOutAlsoBoundsEachWrite)
{
    FakeNetworkPrinter printer;
    {
        auto sink = NetworkPrinterSink::open("127.0.0.1", printer.port(), 1500ms);
        ASSERT_TRUE(sink) << sink.error().display();
        EXPECT_EQ((*sink)->writeTimeout(), 1500ms);
        ASSERT_TRUE((*sink)->write(ByteVector { 0x1B, 0x70, 0x00, 0x19, 0xFA })); // ESC p 0 25 250
    }
    ASSERT_TRUE(printer.waitForClosed(1));
    EXPECT_EQ(printer.connections().at(0), (ByteVector { 0x1B, 0x70, 0x00, 0x19, 0xFA }));
}

// A printer that stops reading (out of paper, jammed) must not hold the job
// forever. The job writes a ticket in pieces; once the socket buffers are
// full, the piece that stalls fails after the 5 s write time-out (one stalled
// send, or a partial send followed by a stalled one: at most two time-outs).
TEST(NetworkPrinterSink, AWriteToAPrinterThatStopsReadingFailsAfterTheTimeOut)
{
    FakeNetworkPrinter printer(FakeNetworkPrinter::Mode::StopReading);
    auto sink = NetworkPrinterSink::open("127.0.0.1", printer.port());
    ASSERT_TRUE(sink);
    ByteVector const piece(64 * 1024, 0x55);
    std::expected<void, DeviceError> written;
    std::chrono::steady_clock::duration lastWrite {};
    for (int i = 0; i < 1024 && written; ++i) {
        auto const start = std::chrono::steady_clock::now();
        written = (*sink)->write(piece);
        lastWrite = std::chrono::steady_clock::now() - start;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), DeviceError::stalled("the printer did not take the whole ticket within 5 s"));
    EXPECT_EQ(written.error().display(), "the printer did not take the whole ticket within 5 s");
    EXPECT_GE(lastWrite, 4500ms);
    EXPECT_LT(lastWrite, 11s);
}

// Written is not taken: bytes that fit this machine's socket buffer leave
// write() at once, so only flush() can tell that the printer got them. One
// that stopped reading fails the flush, and the sink's end resets the
// connection, so what was left queued never reaches the printer later.
TEST(NetworkPrinterSink, FlushWaitsForThePrinterToTakeEveryByte)
{
    FakeNetworkPrinter reading;
    FakeNetworkPrinter stopped(FakeNetworkPrinter::Mode::StopReading);
    ByteVector const ticket(8 * 1024, 0x55);

    {
        auto sink = NetworkPrinterSink::open("127.0.0.1", reading.port(), 1500ms);
        ASSERT_TRUE(sink) << sink.error().display();
        ASSERT_TRUE((*sink)->write(ticket));
        EXPECT_TRUE((*sink)->flush());
    }
    ASSERT_TRUE(reading.waitForClosed(1));
    EXPECT_EQ(reading.connections().at(0), ticket);

    {
        auto sink = NetworkPrinterSink::open("127.0.0.1", stopped.port(), 1500ms);
        ASSERT_TRUE(sink) << sink.error().display();
        ASSERT_TRUE((*sink)->write(ticket)) << "the ticket fits the socket buffers";
        auto const flushed = (*sink)->flush();
        ASSERT_FALSE(flushed);
        EXPECT_EQ(flushed.error(), DeviceError::stalled("the printer did not take the whole ticket within 1500 ms"));
    }
    stopped.startReading();
    ASSERT_TRUE(stopped.waitForClosed(1));
    EXPECT_LT(stopped.connections().at(0).size(), ticket.size());
}

// The peer aborts the connection part-way through a ticket: the write fails
// with the system's text, and the process is not killed by SIGPIPE.
TEST(NetworkPrinterSink, APrinterThatResetsMidWriteFailsTheWrite)
{
    FakeNetworkPrinter printer(FakeNetworkPrinter::Mode::ResetMidWrite, 1000);
    auto sink = NetworkPrinterSink::open("127.0.0.1", printer.port());
    ASSERT_TRUE(sink);
    ByteVector big(32 * 1024 * 1024);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i);
    auto written = (*sink)->write(big);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error() == DeviceError::io(std::strerror(ECONNRESET)) || written.error() == DeviceError::io(std::strerror(EPIPE)))
        << written.error().display();
    ASSERT_TRUE(printer.waitForClosed(1));
    auto received = printer.connections().at(0);
    ASSERT_EQ(received.size(), 1000u);
    EXPECT_TRUE(std::equal(received.begin(), received.end(), big.begin()));
    // The sink stays usable for the caller to destroy; a further write fails too.
    EXPECT_FALSE((*sink)->write(ByteVector { 0x0A }));
}
