#include "NetworkPrinterSink.h"

#include "ByteVector.h"
#include "FakeNetworkPrinter.h"
#include "PollUntil.h"
#include "PrintDeviceError.h"

#include <gtest/gtest.h>

#include <netdb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace pexolin;
using pexolin::test::FakeNetworkPrinter;
using pexolin::test::pollUntil;
using namespace std::chrono_literals;

namespace {

using pexolin::ByteVector;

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
        { "IPv6 loopback with a time-out", "::1", 1000ms, std::strerror(ECONNREFUSED) },
        // Shorthands the system's numeric lookup would read as other addresses.
        { "short form with a time-out", "127.1", 1000ms, "invalid IP address syntax" },
        { "leading zero with a time-out", "127.0.0.010", 1000ms, "invalid IP address syntax" },
        { "octet over 255 with a time-out", "127.0.0.256", 1000ms, "invalid IP address syntax" },
        { "bad IPv6 with a time-out", "::1::2", 1000ms, "invalid IP address syntax" },
        { "IPv6 zone with a time-out", "::1%lo", 1000ms, "invalid IP address syntax" },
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
    EXPECT_EQ(reading.endings().at(0), FakeNetworkPrinter::Ending::Orderly);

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
    EXPECT_EQ(stopped.endings().at(0), FakeNetworkPrinter::Ending::Reset) << "a failed flush drops what is left";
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

// A picture ticket is tens of KiB; a thermal printer's interface holds a few
// KiB and takes them at the pace of its print head. The whole ticket arrives,
// the end of it is not held back, and the connection closes in order, with
// the answer that came after the job heard on the way.
TEST(NetworkPrinterSink, APictureSizedTicketThroughASmallBufferArrivesWholeAndClosesInOrder)
{
    FakeNetworkPrinter printer;
    // 4 KiB of buffer, 1 KiB every 4 ms: some 250 KiB/s, a fast thermal head.
    printer.setQuirks({ .receiveBuffer = 4096, .readChunk = 1024, .readPause = 4ms });
    printer.setStatusAnswers(FakeNetworkPrinter::answering({ 0x12, 0x12, 0x12, 0x12 }));
    ByteVector ticket(48 * 1024);
    for (std::size_t i = 0; i < ticket.size(); ++i)
        ticket[i] = static_cast<std::uint8_t>(0x40 + i % 0x30);
    std::atomic<bool> heardAnswer { false };
    {
        auto sink = NetworkPrinterSink::open("127.0.0.1", printer.port(), 2000ms);
        ASSERT_TRUE(sink) << sink.error().display();
        (*sink)->hearWhileClosing([&heardAnswer](Bytes bytes) {
            if (std::ranges::find(bytes, std::uint8_t(0x12)) != bytes.end())
                heardAnswer = true;
        });
        for (std::size_t offset = 0; offset < ticket.size(); offset += 4096)
            ASSERT_TRUE((*sink)->write(Bytes(ticket).subspan(offset, 4096)));
        ByteVector const query { 0x10, 0x04, 0x01 };
        ASSERT_TRUE((*sink)->write(query));
        auto const flushed = (*sink)->flush();
        ASSERT_TRUE(flushed) << flushed.error().display();
    }
    ASSERT_TRUE(printer.waitForClosed(1));
    ticket.insert(ticket.end(), { 0x10, 0x04, 0x01 });
    EXPECT_EQ(printer.connections().at(0), ticket);
    EXPECT_EQ(printer.endings().at(0), FakeNetworkPrinter::Ending::Orderly);
    EXPECT_TRUE(pollUntil([&] { return heardAnswer.load(); })) << "the answer left unread is read while closing";
}

// What a real connection cannot be made to do on demand (send a few bytes at
// a time, report no acknowledgement count as Wine does, wake a reader for
// nothing) is scripted over the socket layer. Everything else above runs on
// loopback.
namespace {

struct SocketScript {
    std::size_t sendAtMost { SIZE_MAX };
    // The send that hands over byte number `failAt` fails with `sendFailure`.
    std::size_t failAt { SIZE_MAX };
    DeviceError sendFailure {};
    // What each call of unacknowledged() reports, the last one again and again.
    std::vector<std::expected<std::optional<std::uint64_t>, DeviceError>> unacknowledged { std::optional<std::uint64_t>(0) };
    std::optional<DeviceError> breakWhileWaiting;
    // What receive() finds after each wake-up, the last one again and again.
    std::vector<std::optional<std::size_t>> received { std::size_t(0) };
};

struct SocketRecord {
    ByteVector sent;
    bool abortOnClose {};
};

class ScriptedSocket final : public NetworkSocket {
public:
    ScriptedSocket(SocketScript script, SocketRecord& record)
        : m_script(std::move(script))
        , m_record(record)
    {
    }

    void abortOnClose() override { m_record.abortOnClose = true; }
    std::expected<void, DeviceError> setSendTimeout(std::chrono::milliseconds) override { return {}; }
    std::expected<std::size_t, DeviceError> send(Bytes bytes) override
    {
        auto const take = std::min(bytes.size(), m_script.sendAtMost);
        if (m_record.sent.size() + take > m_script.failAt)
            return std::unexpected(m_script.sendFailure);
        m_record.sent.insert(m_record.sent.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        return take;
    }
    void pushPartialSegment() override { }
    // No half close: the sink closes at once instead of reading on in the
    // background, where this socket would outlive its test's record.
    std::expected<void, DeviceError> shutdownSending() override { return std::unexpected(DeviceError::io("no half close here")); }
    std::expected<std::optional<std::uint64_t>, DeviceError> unacknowledged() override { return next(m_script.unacknowledged, m_queries); }
    // Waits as a poll that sees no break would.
    std::expected<void, DeviceError> waitForBreak(std::chrono::milliseconds wait, bool) override
    {
        if (m_script.breakWhileWaiting)
            return std::unexpected(*m_script.breakWhileWaiting);
        std::this_thread::sleep_for(wait);
        return {};
    }
    std::expected<bool, DeviceError> waitReadable(std::chrono::milliseconds) override { return true; }
    std::expected<std::optional<std::size_t>, DeviceError> receive(std::span<std::uint8_t>) override
    {
        return next(m_script.received, m_receives);
    }

private:
    template<typename T>
    static T next(std::vector<T> const& script, std::size_t& calls)
    {
        return script[std::min(calls++, script.size() - 1)];
    }

    SocketScript m_script;
    SocketRecord& m_record;
    std::size_t m_queries {};
    std::size_t m_receives {};
};

std::unique_ptr<NetworkPrinterSink> scriptedSink(SocketScript script, SocketRecord& record, std::chrono::milliseconds writeTimeout = 50ms)
{
    return NetworkPrinterSink::over(std::make_unique<ScriptedSocket>(std::move(script), record), "192.0.2.1", 9100, writeTimeout);
}

}

TEST(NetworkPrinterSinkOverItsSocketLayer, WritesEveryByteThroughPartialSendsAndResetsOnlyAfterAFailure)
{
    ByteVector const ticket { 0x1B, 0x40, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 0x0A };
    struct Case {
        char const* name;
        SocketScript script;
        std::optional<DeviceError> error;
        std::size_t sent;
    } const cases[] = {
        { "three bytes a send", { .sendAtMost = 3 }, std::nullopt, ticket.size() },
        { "stalled after six bytes", { .sendAtMost = 3, .failAt = 6, .sendFailure = DeviceError::stalled("Resource temporarily unavailable") },
            DeviceError::stalled("the printer did not take the whole ticket within 50 ms"), 6 },
        { "reset after three bytes", { .sendAtMost = 3, .failAt = 3, .sendFailure = DeviceError::io("Connection reset by peer") },
            DeviceError::io("Connection reset by peer"), 3 },
    };
    for (auto const& c : cases) {
        SocketRecord record;
        auto const written = scriptedSink(c.script, record)->write(ticket);
        EXPECT_EQ(written.has_value(), !c.error) << c.name;
        if (!written && c.error) {
            EXPECT_EQ(written.error(), *c.error) << c.name;
        }
        EXPECT_EQ(record.sent, ByteVector(ticket.begin(), ticket.begin() + static_cast<std::ptrdiff_t>(c.sent))) << c.name;
        EXPECT_EQ(record.abortOnClose, c.error.has_value()) << c.name;
    }
}

TEST(NetworkPrinterSinkOverItsSocketLayer, FlushWaitsWhileTheQueueShrinksAndGivesUpOnlyWhenItStaysStill)
{
    using Left = std::expected<std::optional<std::uint64_t>, DeviceError>;
    auto const count = [](std::uint64_t bytes) { return Left(std::optional(bytes)); };
    std::vector<Left> slowlyShrinking;
    // Some 300 ms in all, longer than the 50 ms write time-out, but a little
    // less every time it is asked.
    for (std::uint64_t left = 12; left > 0; --left)
        slowlyShrinking.push_back(count(left));
    slowlyShrinking.push_back(count(0));
    DeviceError const closed = DeviceError::io("the printer closed the connection");
    struct Case {
        char const* name;
        SocketScript script;
        std::optional<DeviceError> error;
    } const cases[] = {
        { "all acknowledged", { .unacknowledged = { count(30), count(20), count(0) } }, std::nullopt },
        { "the system cannot tell", { .unacknowledged = { Left(std::nullopt) } }, std::nullopt },
        { "shrinking slowly", { .unacknowledged = slowlyShrinking }, std::nullopt },
        { "still", { .unacknowledged = { count(30), count(12) } },
            DeviceError::stalled("the printer did not take the whole ticket within 50 ms") },
        { "connection gone", { .unacknowledged = { count(30), Left(std::unexpected(closed)) } }, closed },
        { "broken while waiting", { .unacknowledged = { count(30) }, .breakWhileWaiting = DeviceError::io("Connection reset by peer") },
            DeviceError::io("Connection reset by peer") },
    };
    for (auto const& c : cases) {
        SocketRecord record;
        auto const flushed = scriptedSink(c.script, record)->flush();
        EXPECT_EQ(flushed.has_value(), !c.error) << c.name;
        if (!flushed && c.error) {
            EXPECT_EQ(flushed.error(), *c.error) << c.name;
        }
        EXPECT_EQ(record.abortOnClose, c.error.has_value()) << c.name;
    }
}

TEST(NetworkPrinterSinkOverItsSocketLayer, AReaderWokenForNothingWaitsOnUntilItsTimeIsUp)
{
    std::array<std::uint8_t, 8> buffer {};
    SocketRecord record;
    auto const nothing = scriptedSink({ .received = { std::nullopt } }, record)->read(buffer, 20ms);
    ASSERT_TRUE(nothing) << nothing.error().display();
    EXPECT_EQ(*nothing, 0u);

    auto const some = scriptedSink({ .received = { std::nullopt, std::nullopt, std::size_t(4) } }, record)->read(buffer, 1s);
    ASSERT_TRUE(some) << some.error().display();
    EXPECT_EQ(*some, 4u);

    auto const closed = scriptedSink({ .received = { std::size_t(0) } }, record)->read(buffer, 1s);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), DeviceError::io("the printer closed the connection"));
}
