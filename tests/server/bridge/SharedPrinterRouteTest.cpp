// Several tills printing to one network printer, and printers that answer
// late, echo, or chatter: every ticket prints whole, once, and every
// connection that reported success ends in an orderly close.
#include "FakeNetworkPrinter.h"
#include "HexBytes.h"
#include "PollUntil.h"
#include "TestBridge.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace pexolin;
using namespace pexolin::test;
using namespace std::chrono_literals;

namespace {

std::string const ticketBody = R"({"ticket_data":[{"type":"text","text":"Mesa 4"}],"connection_type":"network","ip_address":"127.0.0.1"})";
std::string const ticketBytes = "1B 40  1B 74 13  1D 21 00  1B 2D 00  1B 45 00  1B 61 00  4D 65 73 61 20 34  1B 64 01  1B 3F 0A 00 "
                                "1B 64 01  1D 56 41 00";
std::string const printed = R"({"status":"Printed successfully"})";

std::size_t occurrences(std::vector<std::uint8_t> const& haystack, std::vector<std::uint8_t> const& needle)
{
    std::size_t count = 0;
    for (auto at = haystack.begin();; ++at) {
        at = std::search(at, haystack.end(), needle.begin(), needle.end());
        if (at == haystack.end())
            return count;
        ++count;
    }
}

struct SharedPrinter {
    FakeNetworkPrinter printer;
    ReadinessCheck readiness = ReadinessCheck::standard();
    TestBridge bridge;

    explicit SharedPrinter(FakeNetworkPrinter::Mode mode, FakeNetworkPrinter::Quirks quirks = {})
        : printer(mode)
        , bridge(configFor(printer, quirks, readiness))
    {
    }

    static BridgeConfig configFor(FakeNetworkPrinter& printer, FakeNetworkPrinter::Quirks const& quirks, ReadinessCheck const& readiness)
    {
        printer.setQuirks(quirks);
        printer.setStatusAnswers(FakeNetworkPrinter::answering({ 0x12, 0x12, 0x12, 0x12 }));
        auto config = testConfig();
        config.networkPrinterPort = printer.port();
        config.readiness = readiness;
        return config;
    }

    std::string key() const { return networkPrinterKey("127.0.0.1", printer.port()); }

    std::string print()
    {
        HttpClient client(bridge.port());
        return client.postJson("/print", ticketBody).body;
    }

    // `count` tickets from as many tills, a few milliseconds apart.
    std::vector<std::string> printTogether(std::size_t count)
    {
        std::vector<std::future<std::string>> replies;
        for (std::size_t i = 0; i < count; ++i) {
            replies.push_back(std::async(std::launch::async, [this] { return print(); }));
            std::this_thread::sleep_for(3ms);
        }
        std::vector<std::string> bodies;
        for (auto& reply : replies)
            bodies.push_back(reply.get());
        return bodies;
    }

    // Every connection so far printed the ticket exactly once and was closed in order.
    void expectEachPrintedOnceAndClosedInOrder(std::size_t connections, char const* name)
    {
        ASSERT_TRUE(printer.waitForClosed(connections)) << name;
        auto const all = printer.connections();
        auto const endings = printer.endings();
        for (std::size_t i = 0; i < connections; ++i) {
            EXPECT_EQ(occurrences(all.at(i), hex(ticketBytes)), 1u) << name << ", connection " << i;
            EXPECT_EQ(endings.at(i), FakeNetworkPrinter::Ending::Orderly) << name << ", connection " << i;
        }
    }
};

}

TEST(SharedPrinterRoute, TillsPrintingTogetherThroughOneConnectionAtATimeEachPrintOnceAndPaperOutIsStillSeen)
{
    SharedPrinter shared(FakeNetworkPrinter::Mode::OneAtATime);
    struct Round {
        std::size_t tills;
        // The printer reads 8 bytes at a time with this pause: a ticket
        // takes it some 8 times as long, during which the others wait.
        std::chrono::milliseconds pause;
    };
    // Slow enough that queued questions go unanswered for longer than the
    // bridge waits (the second of two; the last few of five).
    Round const rounds[] = { { 2, 80ms }, { 5, 20ms } };
    std::size_t sent = 0;
    for (auto const& round : rounds) {
        shared.printer.setQuirks({ .readChunk = 8, .readPause = round.pause });
        for (auto const& reply : shared.printTogether(round.tills))
            EXPECT_EQ(reply, printed) << round.tills << " tills";
        sent += round.tills;
        shared.expectEachPrintedOnceAndClosedInOrder(sent, "tills together");
    }
    // The queries that waited in the printer's queue were answered late,
    // while their connections closed: the printer is not taken for silent.
    EXPECT_TRUE(pollUntil([&] { return shared.readiness.silentPrinters->unansweredJobs(shared.key()) == 0; }));

    // Stopped at paper end (DLE EOT 1 offline, DLE EOT 2 bit 5).
    shared.printer.setStatusAnswers(FakeNetworkPrinter::answering({ 0x1A, 0x32, 0x12, 0x12 }));
    EXPECT_EQ(shared.print(), R"({"status":"Failed to print: the printer reports: paper out"})");
    ASSERT_TRUE(shared.printer.waitForClosed(sent + 1));
    EXPECT_EQ(shared.printer.connections().at(sent), hex("10 04 01  10 04 02  10 04 03  10 04 04"));
}

TEST(SharedPrinterRoute, SlowEchoingOrChatteringPrintersPrintWholeAndAreClosedInOrder)
{
    struct Case {
        char const* name;
        FakeNetworkPrinter::Quirks quirks;
    };
    std::vector<Case> const cases = {
        // Past the 500 ms the bridge waits: the answer comes while the connection closes.
        { "answers after 700 ms", { .answerDelay = 700ms } },
        { "echoes every byte", { .echo = true } },
        // Automatic status: four bytes, the first with bit 4 set, the others with bits 4 and 7 clear.
        { "sends automatic status mid-ticket", { .automaticStatus = { 0x14, 0x00, 0x00, 0x0F }, .automaticStatusAfter = 10 } },
        { "echoes and sends automatic status", { .echo = true, .automaticStatus = { 0x14, 0x00, 0x00, 0x0F }, .automaticStatusAfter = 20 } },
    };
    for (auto const& c : cases) {
        SharedPrinter shared(FakeNetworkPrinter::Mode::Record, c.quirks);
        for (std::size_t i = 0; i < 2; ++i)
            EXPECT_EQ(shared.print(), printed) << c.name;
        shared.expectEachPrintedOnceAndClosedInOrder(2, c.name);
        EXPECT_TRUE(pollUntil([&] { return shared.readiness.silentPrinters->unansweredJobs(shared.key()) == 0; })) << c.name;
    }
}

TEST(SharedPrinterRoute, APrinterThatAnswersOnlyOnceAnotherConnectionClosedPrintsAndIsNotTakenForSilent)
{
    SharedPrinter shared(FakeNetworkPrinter::Mode::OneAtATime);
    std::size_t const jobs = SilentPrinters::defaultSilentJobs + 1;
    for (std::size_t i = 0; i < jobs; ++i) {
        // Another client holds the printer's one connection while the ticket is sent.
        int const other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(other, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(shared.printer.port());
        ASSERT_EQ(::connect(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_TRUE(pollUntil([&] { return shared.printer.acceptedCount() == 2 * i + 1; }));

        EXPECT_EQ(shared.print(), printed) << "job " << i;
        ::close(other);
        ASSERT_TRUE(shared.printer.waitForClosed(2 * i + 2)) << "job " << i;
        auto const bytes = shared.printer.connections().at(2 * i + 1);
        EXPECT_EQ(occurrences(bytes, hex(ticketBytes)), 1u) << "job " << i;
        EXPECT_EQ(shared.printer.endings().at(2 * i + 1), FakeNetworkPrinter::Ending::Orderly) << "job " << i;
        // Each late answer clears the count, so the next ticket is asked about again.
        EXPECT_TRUE(pollUntil([&] { return shared.readiness.silentPrinters->unansweredJobs(shared.key()) == 0; })) << "job " << i;
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 3, hex("10 04 01").begin())) << "job " << i << " was asked";
    }
}
