/*
 * Runs the status exchange through the real USB and serial libraries against emulated printers.
 * For USB, the test bed calls a function for each answer; for serial, a thread on the printer's
 * side of the port reads queries and writes replies. Both take their answers from one shared
 * atomic word, which the test changes before each case. Each case opens its own link, and silent
 * or write-only printers cover the failures. Without umockdev-wrapper the tests are skipped.
 */
#include "PrinterStatus.h"

#include "FakeSerialPorts.h"
#include "FakeUsbPrinter.h"
#include "StatusCases.h"
#include "Transports.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

// Status read through the real libusb (bulk OUT and bulk IN) and the real
// libserialport, against emulated printers (run under umockdev-wrapper).

using namespace pexolin;
using namespace pexolin::test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t epson = 0x04B8;
constexpr std::uint16_t receiptPrinter = 0x0E15;

// The four answers packed in one word, so the test can change them between
// cases while umockdev's thread reads them.
using SharedAnswers = std::shared_ptr<std::atomic<std::uint32_t>>;

// Answer 1 goes into the lowest byte: { 0x12, 0x16, 0x1A, 0x1E } becomes 0x1E1A1612. The last byte
// is widened to unsigned before its shift because a shift by 24 as int could reach the sign bit.
std::uint32_t pack(std::array<std::uint8_t, 4> const& answers)
{
    return answers[0] | answers[1] << 8 | answers[2] << 16 | static_cast<std::uint32_t>(answers[3]) << 24;
}

// The reverse of pack: for 0x1E1A1612 and n = 2 the shift is 8 and the result 0x16. A number
// outside 1 to 4 gives 0x00, which is not a valid status byte.
std::uint8_t answerTo(std::uint32_t packed, std::uint8_t n)
{
    return n >= 1 && n <= 4 ? static_cast<std::uint8_t>(packed >> (8 * (n - 1))) : 0x00;
}

// The printer side of a serial port: answers each DLE EOT it reads until stopped.
class AnsweringSerialPrinter {
public:
    AnsweringSerialPrinter(int master, SharedAnswers answers)
        : m_thread([this, master, answers] {
            // Bytes are collected across reads, since a query may arrive in pieces.
            std::vector<std::uint8_t> seen;
            while (!m_stopping) {
                pollfd ready { master, POLLIN, 0 };
                // The 20 ms limit lets the loop look at m_stopping even when the line is quiet; a
                // poll without a limit could keep the destructor waiting forever.
                if (::poll(&ready, 1, 20) <= 0 || !(ready.revents & POLLIN))
                    continue;
                std::uint8_t buffer[64];
                ssize_t const n = ::read(master, buffer, sizeof buffer);
                if (n <= 0)
                    continue;
                seen.insert(seen.end(), buffer, buffer + n);
                // Looks for a query at the front and otherwise drops one byte and tries again, so
                // stray bytes do not hide a later query: 00 10 04 01 loses its 00 and then
                // matches. One or two remaining bytes wait for the next read.
                while (seen.size() >= 3) {
                    if (seen[0] == 0x10 && seen[1] == 0x04) {
                        // An automatic status block first, as a printer with them enabled may send.
                        ByteVector reply = join(statusBlock, { answerTo(*answers, seen[2]) });
                        (void)!::write(master, reply.data(), reply.size());
                        seen.erase(seen.begin(), seen.begin() + 3);
                    } else {
                        seen.erase(seen.begin());
                    }
                }
            }
        })
    {
    }
    // The thread uses this object and the port's descriptor, so it has to end before either goes
    // away.
    ~AnsweringSerialPrinter()
    {
        m_stopping = true;
        m_thread.join();
    }

private:
    // Declared before m_thread because members are initialised in this order: the thread reads the
    // flag as soon as it starts.
    std::atomic<bool> m_stopping { false };
    std::thread m_thread;
};

class PrinterStatusOnUmockdev : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running.
        if (!FakeUsbBed::available())
            GTEST_SKIP() << "needs umockdev-wrapper";
    }
};

}

TEST_F(PrinterStatusOnUmockdev, AUsbPrinterAnswersOnItsBulkInEndpoint)
{
    FakeUsbBed bed;
    auto answers = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto printer = bed.add({ .vendorId = epson, .productId = receiptPrinter, .statusAnswers = [answers](std::uint8_t n) {
                                return ByteVector { answerTo(*answers, n) };
                            } });
    Transports const transports = systemTransports();
    ByteVector sent;
    for (auto const& c : statusCases()) {
        *answers = pack(c.answers);
        auto link = transports.openUsbLink(epson, receiptPrinter);
        ASSERT_TRUE(link) << link.error().display();
        auto status = readPrinterStatus(**link);
        ASSERT_TRUE(status) << c.name << ": " << status.error().message;
        EXPECT_EQ(*status, c.expected) << c.name;
        // The bed's record runs on over all openings, so the expected bytes grow by four queries
        // per case.
        sent = join(sent, queries(4));
    }
    EXPECT_EQ(bed.written(printer), sent);
    // Each link ends with its loop pass, which must release the printer exactly once.
    EXPECT_EQ(bed.releases(printer), static_cast<int>(statusCases().size()));
}

TEST_F(PrinterStatusOnUmockdev, UsbPrintersThatCannotAnswerAreReported)
{
    FakeUsbBed bed;
    // Print pipe only: nothing to read an answer from, so the printer is not opened at all.
    auto writeOnly = bed.add({ .vendorId = epson, .productId = 0x0001, .configuration = configurationDescriptor({ { 7, { 0x01 } } }) });
    // Both pipes, but the printer never answers: each read is cancelled at the bound.
    auto silent = bed.add({ .vendorId = epson, .productId = 0x0002, .address = 5 });
    Transports const transports = systemTransports();

    auto link = transports.openUsbLink(epson, 0x0001);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().display(), "IO error: no suitable input or output endpoints found for USB device");
    // The missing input endpoint is noticed before the interface is claimed, so nothing has to be
    // released.
    EXPECT_EQ(bed.claims(writeOnly), 0);

    link = transports.openUsbLink(epson, 0x0002);
    ASSERT_TRUE(link) << link.error().display();
    auto status = readPrinterStatus(**link);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "the printer did not answer within 1 s");
    // The exchange ended at the first unanswered query, so no second one reached the printer.
    EXPECT_EQ(bed.written(silent), queries(1));
}

TEST_F(PrinterStatusOnUmockdev, ASerialPrinterAnswersWithinThePortsTimeOut)
{
    FakeSerialBed bed;
    auto port = bed.addPort({ .tty = "ttyUSB0", .vendorId = epson, .productId = receiptPrinter });
    auto answers = std::make_shared<std::atomic<std::uint32_t>>(0);
    // Declared after the bed, so it is destroyed first and its thread has stopped before the bed
    // goes away.
    AnsweringSerialPrinter printer(bed.printerSide(port), answers);
    Transports const transports = systemTransports();

    auto name = transports.findSerialPort(epson, receiptPrinter);
    // Also makes sure a name was found before the loop dereferences it.
    ASSERT_EQ(name, bed.devicePath(port));
    for (auto const& c : statusCases()) {
        *answers = pack(c.answers);
        auto link = transports.openSerialLink(*name);
        ASSERT_TRUE(link) << link.error().display();
        auto status = readPrinterStatus(**link);
        ASSERT_TRUE(status) << c.name << ": " << status.error().message;
        EXPECT_EQ(*status, c.expected) << c.name;
    }
}

TEST_F(PrinterStatusOnUmockdev, ASilentSerialPrinterIsReportedAtTheBound)
{
    FakeSerialBed bed;
    auto port = bed.addPort({ .tty = "ttyUSB0", .vendorId = epson, .productId = receiptPrinter });
    // The printer's side takes in the bytes but sends nothing back, so the write succeeds and only
    // the answer is missing.
    bed.startReading(port);
    Transports const transports = systemTransports();
    auto link = transports.openSerialLink(bed.devicePath(port));
    ASSERT_TRUE(link) << link.error().display();
    auto status = readPrinterStatus(**link);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "the printer did not answer within 1 s");
    // Three bytes are one whole query.
    EXPECT_EQ(bed.waitForBytes(port, 3), queries(1));
}
