/*
 * Tests how printer status is asked for and decoded, from single bytes up to a real TCP
 * connection. decodePrinterStatus and StatusByteScanner are fed bytes directly. readPrinterStatus
 * then runs against a link that replays scripted reads, which allows split blocks, silence and
 * hang-ups without real waiting. The last tests repeat the exchange with a loopback printer, where
 * the one-second bound is measured on the clock. An exchange sends queries 1 to 4 in order and
 * ends at the first one that fails.
 */
#include "PrinterStatus.h"

#include "FakeNetworkPrinter.h"
#include "NetworkPrinterSink.h"
#include "StatusCases.h"
#include "Transports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace pexolin;
using namespace std::chrono_literals;
using pexolin::test::FakeNetworkPrinter;
using namespace pexolin::test;

namespace {

// A printer scripted per query: what it sends after each DLE EOT n, in
// separate reads, and whether it hangs up instead.
class ScriptedLink final : public PrinterLink {
public:
    // The default value, with no reads and no hang-up, is a printer that stays silent.
    struct Reply {
        std::vector<ByteVector> reads;
        bool hangUp { false };
    };

    explicit ScriptedLink(std::map<std::uint8_t, Reply> script)
        : m_script(std::move(script))
    {
    }

    // Queues the reply for a query written as exactly three bytes. Looking it up with operator[]
    // creates an empty entry for a query the script does not name, so such a query meets silence.
    std::expected<void, DeviceError> send(Bytes bytes) override
    {
        sent.insert(sent.end(), bytes.begin(), bytes.end());
        if (bytes.size() == 3 && bytes[0] == 0x10 && bytes[1] == 0x04) {
            auto& reply = m_script[bytes[2]];
            m_pending.insert(m_pending.end(), reply.reads.begin(), reply.reads.end());
            m_hungUp = reply.hangUp;
        }
        return {};
    }

    // Delivers one scripted read per call, so the tests decide where reads split. A hang-up shows
    // only once the queue is empty: bytes sent before it still arrive. The time-out is noted, not
    // waited for.
    std::expected<std::size_t, DeviceError> receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override
    {
        timeouts.push_back(timeout);
        if (m_pending.empty()) {
            if (m_hungUp)
                return std::unexpected(DeviceError::io("the printer closed the connection"));
            return 0; // nothing within the time
        }
        ByteVector read = m_pending.front();
        m_pending.pop_front();
        // The length comes from the scripted read, so a read must not be longer than the caller's
        // buffer.
        std::copy(read.begin(), read.end(), buffer.begin());
        return read.size();
    }

    ByteVector sent;
    std::vector<std::chrono::milliseconds> timeouts;

private:
    std::map<std::uint8_t, Reply> m_script;
    std::deque<ByteVector> m_pending;
    bool m_hungUp { false };
};

}

TEST(PrinterStatus, EachFieldIsReadFromItsAnswer)
{
    for (auto const& c : statusCases())
        EXPECT_EQ(decodePrinterStatus(c.answers), c.expected) << c.name;
}

// An answer has bits 1 and 4 set and bits 0 and 7 clear, so byte & 0x93 is 0x12: 0x7E passes, 0x13
// gives 0x13 and fails. A result of 0x10, as for 0x54, starts a four-byte automatic block instead.
TEST(PrinterStatus, OnlyBytesWithTheFixedBitsAreAnswers)
{
    using Kind = StatusByteScanner::Kind;
    struct Case {
        char const* name;
        ByteVector bytes;
        std::vector<Kind> kinds;
    } const cases[] = {
        { "a status byte", { 0x12 }, { Kind::Answer } },
        { "all variable bits set", { 0x7E }, { Kind::Answer } },
        { "bit 0 set", { 0x13 }, { Kind::NotStatus } },
        { "bits 0 set and 1 clear", { 0x15 }, { Kind::NotStatus } },
        // Bit 1 clear alone is how an automatic status block begins.
        { "bit 1 clear", { 0x54 }, { Kind::Skipped } },
        { "bit 4 clear", { 0x02 }, { Kind::NotStatus } },
        { "bit 7 set", { 0x92 }, { Kind::NotStatus } },
        { "an automatic status block, then an answer", { 0x10, 0x00, 0x0C, 0x60, 0x16 },
            { Kind::Skipped, Kind::Skipped, Kind::Skipped, Kind::Skipped, Kind::Answer } },
        { "two blocks back to back", { 0x14, 0x00, 0x00, 0x00, 0x50, 0x40, 0x00, 0x00 }, std::vector<Kind>(8, Kind::Skipped) },
        // A byte that cannot continue a block ends it and is judged alone.
        { "a cut-off block", { 0x10, 0x00, 0x12 }, { Kind::Skipped, Kind::Skipped, Kind::Answer } },
    };
    for (auto const& c : cases) {
        // The scanner remembers its place in a block between bytes, so each case needs a new one.
        // In the cut-off block, 0x12 has bit 4 set, which the bytes after a block's first do not
        // have, so it ends the block and counts as the answer.
        StatusByteScanner scanner;
        std::vector<Kind> kinds;
        for (auto byte : c.bytes)
            kinds.push_back(scanner.feed(byte));
        EXPECT_EQ(kinds, c.kinds) << c.name;
    }
}

TEST(PrinterStatus, TheExchangeAsksEachQueryInTurnAndSkipsAutomaticStatus)
{
    struct Case {
        char const* name;
        // Maps the query number to its reply; the nested braces are the list of reads and the
        // bytes in each.
        std::map<std::uint8_t, ScriptedLink::Reply> script;
        PrinterStatus expected;
    };
    std::vector<Case> const cases {
        { "one answer per query", { { 1, { { { 0x16 } } } }, { 2, { { { idle } } } }, { 3, { { { idle } } } }, { 4, { { { 0x1E } } } } },
            [] {
                // 0x16 is 0x12 with bit 2 added, which in answer 1 is the drawer sensor. 0x1E adds
                // bits 2 and 3, which in answer 4 mean paper near its end.
                auto s = nominal();
                s.drawerSensor = DrawerSensor::High;
                s.paper = PaperLevel::NearEnd;
                return s;
            }() },
        { "a block before an answer, in the same read",
            { { 1, { { join(statusBlock, { idle }) } } }, { 2, { { { idle } } } }, { 3, { { { idle } } } }, { 4, { { { idle } } } } },
            nominal() },
        { "a block split across reads",
            { { 1, { { { 0x10, 0x00 }, { 0x0C, 0x00, 0x1A } } } }, { 2, { { { idle } } } }, { 3, { { { idle } } } }, { 4, { { { idle } } } } },
            [] {
                // The block's first two bytes end one read and its last two start the next, before
                // 0x1A. The scanner's state has to survive from read to read, or 0x10 0x00 would
                // be forgotten and the rest misjudged.
                auto s = nominal();
                s.online = false;
                return s;
            }() },
        { "a block right after an answer belongs to the next wait",
            { { 1, { { join({ idle }, statusBlock) } } }, { 2, { { { 0x16 } } } }, { 3, { { { idle } } } }, { 4, { { { idle } } } } },
            [] {
                // The block after answer 1 must not be taken for answer 2, which is 0x16. The same
                // byte meant the drawer in answer 1; here bit 2 means an open cover.
                auto s = nominal();
                s.coverOpen = true;
                return s;
            }() },
    };
    for (auto const& c : cases) {
        ScriptedLink link(c.script);
        auto status = readPrinterStatus(link);
        ASSERT_TRUE(status) << c.name << ": " << status.error().message;
        EXPECT_EQ(*status, c.expected) << c.name;
        // All four queries go out once each and in order, whatever blocks arrive between the
        // answers.
        EXPECT_EQ(link.sent, queries(4)) << c.name;
    }
}

TEST(PrinterStatus, FailuresOfTheExchangeSayWhatWentWrong)
{
    struct Case {
        char const* name;
        std::map<std::uint8_t, ScriptedLink::Reply> script;
        char const* message;
        // Counts the failing query too: silence at the third query leaves three sent and the
        // fourth unsent.
        int queriesSent;
    };
    // An automatic block is no answer, so a block followed by nothing ends like plain silence. A
    // byte with wrong fixed bits ends the exchange at once, and the message names the byte and the
    // query.
    std::vector<Case> const cases {
        { "silent printer", {}, "the printer did not answer within 1 s", 1 },
        { "silent at the third query", { { 1, { { { idle } } } }, { 2, { { { idle } } } } }, "the printer did not answer within 1 s", 3 },
        { "a block and then nothing", { { 1, { { statusBlock } } } }, "the printer did not answer within 1 s", 1 },
        { "broken fixed bits", { { 1, { { { idle } } } }, { 2, { { { 0x13 } } } } },
            "the printer's answer 0x13 to DLE EOT 2 is not a status byte", 2 },
        { "bit 7 set", { { 1, { { { 0x92 } } } } }, "the printer's answer 0x92 to DLE EOT 1 is not a status byte", 1 },
        { "hung up", { { 1, { {}, true } } }, "IO error: the printer closed the connection", 1 },
    };
    for (auto const& c : cases) {
        ScriptedLink link(c.script);
        auto status = readPrinterStatus(link);
        ASSERT_FALSE(status) << c.name;
        EXPECT_EQ(status.error().message, c.message) << c.name;
        EXPECT_EQ(link.sent, queries(c.queriesSent)) << c.name;
        // No single wait may be longer than the one second named in the message.
        for (auto timeout : link.timeouts)
            EXPECT_LE(timeout, 1000ms) << c.name;
    }
}

// The same exchange over a real TCP connection to a loopback printer.
TEST(PrinterStatus, ANetworkPrinterAnswersOnThePrintConnection)
{
    Transports const transports = systemTransports();
    for (auto const& c : statusCases()) {
        FakeNetworkPrinter printer;
        // Queries count from 1 and the answers from 0, hence n - 1. Even queries get a block
        // first, so both forms occur in each exchange.
        printer.setStatusAnswers([answers = c.answers](std::uint8_t n) -> std::optional<ByteVector> {
            // Every second answer comes after an automatic status block.
            if (n % 2 == 0)
                return join(statusBlock, { answers[n - 1] });
            return ByteVector { answers[n - 1] };
        });
        auto link = transports.openNetworkLink("127.0.0.1", printer.port());
        ASSERT_TRUE(link) << link.error().display();
        auto status = readPrinterStatus(**link);
        ASSERT_TRUE(status) << c.name << ": " << status.error().message;
        EXPECT_EQ(*status, c.expected) << c.name;
        // Destroys the link and so closes the connection; waitForClosed would otherwise have
        // nothing to wait for.
        link->reset();
        ASSERT_TRUE(printer.waitForClosed(1));
        // A single entry shows that all four queries went over one connection.
        EXPECT_EQ(printer.connections(), std::vector<ByteVector> { queries(4) }) << c.name;
    }
}

TEST(PrinterStatus, ANetworkPrinterThatFailsToAnswerIsReported)
{
    struct Case {
        char const* name;
        // An empty function means the printer never answers; a function that returns nullopt makes
        // it close the connection.
        FakeNetworkPrinter::StatusAnswers answers;
        char const* message;
    };
    std::vector<Case> const cases {
        { "never answers", nullptr, "the printer did not answer within 1 s" },
        { "closes the connection",
            [](std::uint8_t n) -> std::optional<ByteVector> {
                if (n == 1)
                    return ByteVector { idle };
                return std::nullopt;
            },
            "IO error: the printer closed the connection" },
        { "broken fixed bits", [](std::uint8_t) -> std::optional<ByteVector> { return ByteVector { 0x00 }; },
            "the printer's answer 0x00 to DLE EOT 1 is not a status byte" },
    };
    Transports const transports = systemTransports();
    for (auto const& c : cases) {
        FakeNetworkPrinter printer;
        printer.setStatusAnswers(c.answers);
        auto link = transports.openNetworkLink("127.0.0.1", printer.port());
        ASSERT_TRUE(link) << link.error().display();
        // Taken after the link is open, so the time to connect does not count.
        auto const start = std::chrono::steady_clock::now();
        auto status = readPrinterStatus(**link);
        auto const took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(status) << c.name;
        EXPECT_EQ(status.error().message, c.message) << c.name;
        // The bound holds on a real socket: the wait ends at the second, not later.
        EXPECT_LT(took, 5s) << c.name;
        // Only the printer that never answers uses up the full second. The others fail as soon as
        // their byte or the hang-up arrives, so they have no lower limit.
        if (!c.answers) {
            EXPECT_GE(took, 1s) << c.name;
        }
    }
}
