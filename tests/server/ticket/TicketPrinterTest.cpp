/*
 * Checks the exact bytes that a ticket printer queues and sends. The tests go in two stages:
 * operations only fill the printer's queue, which is read back as hex, and cutAndFlush then adds
 * the cut, writes the queue to the sink and flushes it. Each test hands the printer a recording
 * sink and, where the sending matters, keeps a shared pointer to the record behind it, so that
 * writes and flushes can be counted while the printer is in use. Refused input must give its error
 * and leave the queue empty.
 */
#include "TicketPrinter.h"

#include "HexBytes.h"
#include "RecordingSink.h"

#include <functional>

#include <gtest/gtest.h>

namespace pexolin {
namespace {

using test::hex;
using test::RecordingSink;
using test::SinkFaults;
using test::SinkRecord;
using test::toHex;

// Entries keep their queue order and boundaries, so a test sees how the bytes were split into
// commands as well as what they are. An empty command stays in the list as "".
std::vector<std::string> queued(TicketPrinter const& printer)
{
    std::vector<std::string> commands;
    for (std::size_t i = 0; i < printer.queuedCommandCount(); ++i) {
        auto const command = printer.queuedCommand(i);
        commands.push_back(toHex({ command.begin(), command.end() }));
    }
    return commands;
}

// Only a view: the text must outlive the span. The callers pass literals or a named string that
// lives through the call.
std::span<std::uint8_t const> bytes(std::string_view text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

TEST(TicketPrinter, QueuesEachOperationAsItsCommands)
{
    struct Case {
        char const* name;
        std::function<void(TicketPrinter&)> operation;
        std::vector<std::string> commands;
    };
    // In the size rows the width less one is the high half of the last byte and the height less
    // one the low half: 8x1 gives 70, 1x8 gives 07.
    Case const cases[] = {
        { "initialize", [](auto& p) { p.initialize(); }, { "1B 40" } },
        // ESC @ forgets the code page, so it is selected again
        { "initialize after selectCodePage",
            [](auto& p) {
                p.selectCodePage(CodePage::PC858);
                p.initialize();
            },
            { "1B 74 13", "1B 40", "1B 74 13" } },
        { "size 1x1", [](auto& p) { (void)p.setCharacterSize(1, 1); }, { "1D 21 00" } },
        { "size 2x2", [](auto& p) { (void)p.setCharacterSize(2, 2); }, { "1D 21 11" } },
        { "size 3x3", [](auto& p) { (void)p.setCharacterSize(3, 3); }, { "1D 21 22" } },
        { "size 8x1", [](auto& p) { (void)p.setCharacterSize(8, 1); }, { "1D 21 70" } },
        { "size 1x8", [](auto& p) { (void)p.setCharacterSize(1, 8); }, { "1D 21 07" } },
        { "emphasis",
            [](auto& p) {
                p.setEmphasis(Emphasis::On);
                p.setEmphasis(Emphasis::Off);
            },
            { "1B 45 01", "1B 45 00" } },
        { "underline",
            [](auto& p) {
                p.setUnderline(UnderlineStyle::None);
                p.setUnderline(UnderlineStyle::Single);
                p.setUnderline(UnderlineStyle::Double);
            },
            { "1B 2D 00", "1B 2D 01", "1B 2D 02" } },
        { "justification",
            [](auto& p) {
                p.setJustification(Justification::Left);
                p.setJustification(Justification::Center);
                p.setJustification(Justification::Right);
            },
            { "1B 61 00", "1B 61 01", "1B 61 02" } },
        { "feed",
            [](auto& p) {
                // Both ends of what the single count byte can hold: 0 is still queued as a
                // command, and 255 goes out as FF.
                p.feedLines(0);
                p.feedLines(255);
            },
            { "1B 64 00", "1B 64 FF" } },
        // not ESC @: styles and code page stay
        { "reset", [](auto& p) { p.sendReset(); }, { "1B 3F 0A 00" } },
        { "cancel", [](auto& p) { p.cancelBuffer(); }, { "18" } },
        { "empty line", [](auto& p) { p.writeLine(""); }, { "", "1B 64 01" } },
        // no code page selected: the UTF-8 bytes as they are
        { "text without code page", [](auto& p) { p.writeText("Piña €"); }, { "50 69 C3 B1 61 20 E2 82 AC" } },
        { "text with PC858",
            [](auto& p) {
                // Must come before the text: with the code page selected, ñ shrinks from C3 B1 to
                // A4 and € from E2 82 AC to D5.
                p.selectCodePage(CodePage::PC858);
                p.writeLine("Piña €");
            },
            { "1B 74 13", "50 69 A4 61 20 D5", "1B 64 01" } },
        { "QR ABCD",
            [](auto& p) {
                (void)p.printQrCode(bytes("ABCD"), { QrModel::Model1, 4, QrErrorCorrection::M });
            },
            { "1D 28 6B 04 00 31 41 31 00"           // fn 65: model 1
              " 1D 28 6B 03 00 31 43 04"             // fn 67: module size 4
              " 1D 28 6B 03 00 31 45 31"             // fn 69: level M
              " 1D 28 6B 07 00 31 50 30 41 42 43 44" // fn 80: store ABCD
              " 1D 28 6B 03 00 31 51 30" } },        // fn 81: print
        // module size 20 goes out as 15; Micro and level H as 33 and 33
        { "QR clamped module size",
            [](auto& p) {
                (void)p.printQrCode(bytes("1"), { QrModel::Micro, 20, QrErrorCorrection::H });
            },
            { "1D 28 6B 04 00 31 41 33 00 1D 28 6B 03 00 31 43 0F 1D 28 6B 03 00 31 45 33"
              " 1D 28 6B 04 00 31 50 30 31 1D 28 6B 03 00 31 51 30" } },
    };
    for (auto const& c : cases) {
        // A new printer for each row, since styles, code page and queue would otherwise carry over
        // into the next one.
        TicketPrinter printer(RecordingSink::open(std::make_shared<SinkRecord>()));
        c.operation(printer);
        EXPECT_EQ(queued(printer), c.commands) << c.name;
    }
}

TEST(TicketPrinter, RefusesCharacterSizesOutsideOneToEight)
{
    struct Case {
        unsigned width;
        unsigned height;
        char const* message;
    };
    Case const cases[] = {
        { 9, 1, "invalid text_size width: 9" }, { 0, 1, "invalid text_size width: 0" }, { 1, 0, "invalid text_size height: 0" },
        { 1, 9, "invalid text_size height: 9" }, { 9, 0, "invalid text_size width: 9" }, // the width is checked first
    };
    for (auto const& c : cases) {
        TicketPrinter printer(RecordingSink::open(std::make_shared<SinkRecord>()));
        auto const result = printer.setCharacterSize(c.width, c.height);
        ASSERT_FALSE(result) << c.width << "x" << c.height;
        EXPECT_EQ(result.error(), DeviceError::input(c.message));
        // The size is checked before anything is queued, so a refusal leaves no partial command
        // behind.
        EXPECT_EQ(printer.queuedCommandCount(), 0u);
    }
}

TEST(TicketPrinter, QrStoreLengthAndLimit)
{
    struct Case {
        std::size_t length;
        std::string storeHeader; // fn 80 up to its data
    };
    // The two bytes after 6B count the data plus the three bytes 31 50 30, low byte first: 10 + 3
    // is 0D 00, 300 + 3 = 303 is 2F 01, and 7089 + 3 = 7092 is B4 1B.
    Case const cases[] = {
        { 10, "1D 28 6B 0D 00 31 50 30" },
        { 300, "1D 28 6B 2F 01 31 50 30" },
        { 7089, "1D 28 6B B4 1B 31 50 30" },
    };
    for (auto const& c : cases) {
        TicketPrinter printer(RecordingSink::open(std::make_shared<SinkRecord>()));
        std::string const data(c.length, '7');
        ASSERT_TRUE(printer.printQrCode(bytes(data), {}));
        // The five QR functions share one queue entry; the offsets below rely on that.
        ASSERT_EQ(printer.queuedCommandCount(), 1u);
        auto const command = printer.queuedCommand(0);
        // Model (9 bytes), module size (8) and level (8) make 25; then come the store header (8),
        // the data and the print function (8).
        EXPECT_EQ(command.size(), 25 + 8 + c.length + 8);
        EXPECT_EQ(toHex({ command.begin() + 25, command.begin() + 33 }), c.storeHeader) << c.length;
    }

    TicketPrinter printer(RecordingSink::open(std::make_shared<SinkRecord>()));
    // One byte more than the longest data accepted above.
    std::string const tooLong(7090, '7');
    auto const result = printer.printQrCode(bytes(tooLong), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Input error: QR code data is too long (7090), its length should be smaller than 7090");
    EXPECT_EQ(printer.queuedCommandCount(), 0u);
}

TEST(TicketPrinter, CutAndFlushWritesEachCommandOnceThenFlushes)
{
    auto const record = std::make_shared<SinkRecord>();
    TicketPrinter printer(RecordingSink::open(record));
    printer.initialize();
    printer.writeLine("");
    EXPECT_EQ(record->writeCalls, 0u) << "queueing must not touch the sink";

    ASSERT_TRUE(printer.cutAndFlush());
    std::vector<std::vector<std::uint8_t>> const expected {
        hex("1B 40"),       // ESC @
        {},                 // the empty text, as a zero-length write
        hex("1B 64 01"),    // ESC d 1
        hex("1D 56 41 00"), // GS V 65 0: feed and cut
    };
    EXPECT_EQ(record->writes, expected);
    EXPECT_EQ(record->flushCalls, 1u);
    EXPECT_EQ(printer.queuedCommandCount(), 0u);

    // The queue was emptied: a second cut sends the cut alone.
    ASSERT_TRUE(printer.cutAndFlush());
    EXPECT_EQ(record->writes.back(), hex("1D 56 41 00"));
    // Five writes in all: the four from the first cut and this one, so nothing was sent twice.
    EXPECT_EQ(record->writes.size(), expected.size() + 1);
    EXPECT_EQ(record->flushCalls, 2u);
}

TEST(TicketPrinter, CutAndFlushStopsAtTheFailingWrite)
{
    constexpr std::size_t commands = 4; // three queued below, then the cut
    // Counts from 1, and the last round fails on the cut itself.
    for (std::size_t failing = 1; failing <= commands; ++failing) {
        auto const record = std::make_shared<SinkRecord>();
        TicketPrinter printer(RecordingSink::open(record, { .failWrite = failing }));
        printer.initialize();
        printer.selectCodePage(CodePage::PC858);
        printer.feedLines(1);

        auto const result = printer.cutAndFlush();
        ASSERT_FALSE(result) << failing;
        EXPECT_EQ(result.error(), DeviceError::io("printer went away"));
        // The failed attempt is counted too: with failing at 2, ESC @ goes out, the code page
        // fails and the feed is never tried.
        EXPECT_EQ(record->writeCalls, failing);
        EXPECT_EQ(record->flushCalls, 0u);
    }

    auto const record = std::make_shared<SinkRecord>();
    TicketPrinter printer(RecordingSink::open(record, { .failFlush = true, .error = DeviceError::io("flush refused") }));
    auto const result = printer.cutAndFlush();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DeviceError::io("flush refused"));
    // Nothing was queued, so the one write is the cut, which succeeded before the flush was
    // refused.
    EXPECT_EQ(record->writeCalls, 1u);
}

}
}
