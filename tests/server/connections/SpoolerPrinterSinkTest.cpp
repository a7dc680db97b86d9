/*
 * Runs the spooler sink and the printer listing against a private CUPS scheduler whose queues all
 * print to one fake network printer. A sink collects what is written and turns it into a single
 * job on flush, so the tests check both ends: the scheduler's job count and the bytes that reached
 * the printer. Scheduler and printer live for the whole suite and their counts keep growing, so
 * each test measures from the baselines taken in SetUp.
 */
#include "SpoolerPrinterSink.h"

#include "FakeNetworkPrinter.h"
#include "InstalledPrinters.h"
#include "PrivateCupsd.h"
#include "TicketStandIn.h"

#include <gtest/gtest.h>

#include <thread>

using namespace pexolin;
using namespace pexolin::test;
using namespace std::chrono_literals;

namespace {

constexpr char receiptQueue[] = "EPSON_TM-T20III";
constexpr char officeQueue[] = "Office_PDF";
constexpr char closedQueue[] = "Kitchen_Closed";

// Bytes of a ticket as the spooler job must carry them: unchanged, plus LF.
std::vector<std::uint8_t> asJob(std::vector<std::uint8_t> bytes)
{
    bytes.push_back(0x0A); // LF ending every job
    return bytes;
}

// Starting a scheduler once per suite means that tests share its queues and history. Checks on the
// receipt queue or the printer must therefore use the baselines and not absolute counts.
class SpoolerPrinterSinkOnCups : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto started = PrivateCupsd::start();
        ASSERT_TRUE(started) << started.error();
        s_cupsd = std::move(*started);
        s_printer = std::make_unique<FakeNetworkPrinter>();
        // The printer has to exist before the queues, because its port is part of the device
        // address they are given.
        auto const device = PrivateCupsd::socketDevice(s_printer->port());
        for (auto const& [queue, makeAndModel] : { std::pair<char const*, std::optional<std::string>> { officeQueue, std::nullopt },
                 { receiptQueue, "EPSON TM-T20III Receipt" }, { closedQueue, "Generic Text" } }) {
            auto added = s_cupsd->addQueue(queue, device, makeAndModel);
            ASSERT_TRUE(added) << added.error();
        }
        // The queue stays installed but turns jobs away, which lets a test get past opening the
        // printer and fail at starting the job.
        auto closed = s_cupsd->setAccepting(closedQueue, false);
        ASSERT_TRUE(closed) << closed.error();
    }

    static void TearDownTestSuite()
    {
        s_printer.reset();
        s_cupsd.reset();
    }

    void SetUp() override
    {
        // If the scheduler failed to start, the pointer is null; stopping here keeps the lines
        // below from dereferencing it.
        ASSERT_TRUE(s_cupsd) << "no scheduler";
        m_jobsBefore = s_cupsd->jobCount(receiptQueue);
        m_printedBefore = s_printer->acceptedCount();
    }

    // What the printer received for the next job, once the backend hung up.
    std::vector<std::uint8_t> nextPrintedJob() const
    {
        // Each job arrives as one connection, complete only when closed. With 2 accepted before
        // the test, this waits for 3 closed ones and then reads index 2.
        EXPECT_TRUE(s_printer->waitForClosed(m_printedBefore + 1, 10s)) << "the queue never sent the job";
        auto const connections = s_printer->connections();
        // If no connection came, an empty vector makes the caller's comparison fail instead of
        // indexing past the end.
        return connections.size() > m_printedBefore ? connections[m_printedBefore] : std::vector<std::uint8_t> {};
    }

    // The difference is unsigned, so it relies on the scheduler's count never dropping below the
    // baseline.
    std::size_t newJobs() const { return s_cupsd->jobCount(receiptQueue) - m_jobsBefore; }

    static std::unique_ptr<PrivateCupsd> s_cupsd;
    static std::unique_ptr<FakeNetworkPrinter> s_printer;
    std::size_t m_jobsBefore { 0 };
    std::size_t m_printedBefore { 0 };
};

std::unique_ptr<PrivateCupsd> SpoolerPrinterSinkOnCups::s_cupsd;
std::unique_ptr<FakeNetworkPrinter> SpoolerPrinterSinkOnCups::s_printer;

}

TEST_F(SpoolerPrinterSinkOnCups, ATicketWrittenInManyPiecesIsOneRawJobEndingInLineFeed)
{
    auto const ticket = ticketLikeBytes(40'000);
    auto sink = SpoolerPrinterSink::open(receiptQueue);
    ASSERT_TRUE(sink);
    // 97 does not divide 40,000: 412 full pieces are followed by one of 36 bytes, which covers a
    // short last write.
    for (std::size_t offset = 0; offset < ticket.size(); offset += 97) {
        auto const length = std::min<std::size_t>(97, ticket.size() - offset);
        ASSERT_TRUE((*sink)->write(Bytes(ticket.data() + offset, length)));
    }
    // Writes only collect: the scheduler has seen nothing yet.
    EXPECT_EQ(newJobs(), 0u);

    auto const flushed = (*sink)->flush();
    ASSERT_TRUE(flushed) << flushed.error().display();
    EXPECT_EQ(newJobs(), 1u);
    EXPECT_EQ(s_cupsd->lastJobTitle(receiptQueue), "Pexolin Print Job");
    EXPECT_EQ(nextPrintedJob(), asJob(ticket));
}

TEST_F(SpoolerPrinterSinkOnCups, EachFlushSendsOnlyWhatWasWrittenSinceThePreviousOne)
{
    auto sink = SpoolerPrinterSink::open(receiptQueue);
    ASSERT_TRUE(sink);
    EXPECT_TRUE((*sink)->flush()); // nothing written: no job
    EXPECT_EQ(newJobs(), 0u);

    std::vector<std::uint8_t> const first { 0x1B, 0x40, 'A' }; // ESC @, "A"
    ASSERT_TRUE((*sink)->write(first));
    ASSERT_TRUE((*sink)->flush());
    EXPECT_TRUE((*sink)->flush()); // a second flush in a row: no job
    EXPECT_EQ(newJobs(), 1u);
    // The job is 1B 40 41 0A: the three bytes written plus the line feed, which the empty flushes
    // did not send on their own.
    EXPECT_EQ(nextPrintedJob(), asJob(first));
}

TEST_F(SpoolerPrinterSinkOnCups, WritesFromTwoThreadsAllReachTheJob)
{
    auto sink = SpoolerPrinterSink::open(receiptQueue);
    ASSERT_TRUE(sink);
    auto const writeMany = [&](std::uint8_t value) {
        std::vector<std::uint8_t> const piece(10, value);
        for (int i = 0; i < 500; ++i)
            EXPECT_TRUE((*sink)->write(piece));
    };
    // Nothing before the join may return early, since destroying a thread that is still joinable
    // ends the program. That is why the writers use EXPECT and not ASSERT.
    std::thread other(writeMany, 'a');
    writeMany('b');
    // Both writers must finish before the flush, or late pieces would miss the job.
    other.join();
    ASSERT_TRUE((*sink)->flush());

    auto const job = nextPrintedJob();
    // Two threads times 500 writes times 10 bytes, plus the line feed. The size must be exact
    // before going on: the loop below steps through offsets 0 to 9,990 in tens and stops short of
    // the line feed at 10,000.
    ASSERT_EQ(job.size(), 10'001u);
    EXPECT_EQ(std::count(job.begin(), job.end(), 'a'), 5'000);
    EXPECT_EQ(std::count(job.begin(), job.end(), 'b'), 5'000);
    // Each write went in whole.
    for (std::size_t offset = 0; offset + 1 < job.size(); offset += 10)
        EXPECT_EQ(std::count(job.begin() + offset, job.begin() + offset + 10, job[offset]), 10) << "at " << offset;
}

TEST_F(SpoolerPrinterSinkOnCups, FailedFlushesDropTheirBytesAndSendNothing)
{
    struct Case {
        char const* printer;
        char const* message;
    };
    // "Kitchen" is only the beginning of an existing queue's name, so this case also shows that
    // names must match in full.
    Case const cases[] = {
        { "", "Printer name cannot be empty" },
        { "Kitchen", "Failed to open printer: Kitchen" },
        // A queue that refuses jobs.
        { closedQueue, "Failed to start print job" },
    };
    for (auto const& testCase : cases) {
        SCOPED_TRACE(testCase.printer);
        auto sink = SpoolerPrinterSink::open(testCase.printer);
        // Opening succeeds even for an empty or unknown name; the printer is first contacted on
        // flush, where the error appears.
        ASSERT_TRUE(sink);
        ASSERT_TRUE((*sink)->write(ticketLikeBytes(100)));
        auto const flushed = (*sink)->flush();
        ASSERT_FALSE(flushed);
        EXPECT_EQ(flushed.error(), DeviceError::io(testCase.message));
        // The ticket went with the failed flush; nothing is left to resend.
        EXPECT_TRUE((*sink)->flush());
    }
    // An absolute count works here because no test gets a job into the closed queue.
    EXPECT_EQ(s_cupsd->jobCount(closedQueue), 0u);
    EXPECT_EQ(s_printer->acceptedCount(), m_printedBefore);
}

// The queues were added in the order office, receipt, closed, so the expected order cannot come
// from insertion. The office queue was added without a make and model and shows the text CUPS
// supplies.
TEST_F(SpoolerPrinterSinkOnCups, ListsTheQueuesWithTheirMakeAndModel)
{
    auto const printers = listInstalledPrinters();
    ASSERT_TRUE(printers) << printers.error().display();
    // CUPS lists its queues sorted by name.
    std::vector<WindowsPrinter> const expected {
        { receiptQueue, "EPSON TM-T20III Receipt" },
        { closedQueue, "Generic Text" },
        { officeQueue, "Local Raw Printer" },
    };
    EXPECT_EQ(*printers, expected);
}

// Uses a scheduler of its own outside the fixture, whose scheduler already has three queues.
// Having no printers is a success with an empty list, not an error.
TEST(InstalledPrintersOnCups, ASchedulerWithoutQueuesListsNoPrinters)
{
    auto cupsd = PrivateCupsd::start();
    ASSERT_TRUE(cupsd) << cupsd.error();
    auto const printers = listInstalledPrinters();
    ASSERT_TRUE(printers) << printers.error().display();
    EXPECT_TRUE(printers->empty());
}

TEST(InstalledPrinters, AnObjectIsListedOnlyWithBothPropertiesAsText)
{
    struct Case {
        std::optional<std::string> name;
        std::optional<std::string> driverName;
        std::optional<WindowsPrinter> expected;
    };
    // An empty driver name still counts as text and keeps the printer; only a missing property
    // drops it, whichever of the two it is.
    Case const cases[] = {
        { "EPSON TM-T20III Receipt", "EPSON TM-T20III Receipt5", WindowsPrinter { "EPSON TM-T20III Receipt", "EPSON TM-T20III Receipt5" } },
        { "Microsoft Print to PDF", "", WindowsPrinter { "Microsoft Print to PDF", "" } },
        { "Fax", std::nullopt, std::nullopt },
        { std::nullopt, "Generic / Text Only", std::nullopt },
    };
    for (auto const& testCase : cases)
        EXPECT_EQ(installedPrinterFrom(testCase.name, testCase.driverName), testCase.expected);
}
