#include "EscPosInterpreter.h"

#include "GlyphCells.h"
#include "HexBytes.h"
#include "MemoryPrinterSink.h"
#include "PreviewPng.h"
#include "ReferenceFiles.h"
#include "TableOrderTicket.h"
#include "TicketPrinter.h"
#include "TicketRenderer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#ifdef PEXOLIN_HAVE_ZBAR
#    include <zbar.h>
#endif

namespace pexolin {
namespace {

using test::hex;

// The bytes the renderer sends for `elements`, exactly as a printer gets them.
std::vector<std::uint8_t> rendered(std::vector<TicketElement> elements, TicketImageMap images = {}, std::uint64_t maxLength = 50)
{
    std::vector<std::uint8_t> bytes;
    auto result = renderTicket(MemoryPrinterSink::open(bytes), std::move(elements), std::move(images), maxLength);
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return bytes;
}

PreviewCanvas drawn(std::vector<std::uint8_t> const& bytes, PaperWidth paper = PaperWidth::Mm80)
{
    auto canvas = drawEscPos(bytes, paper);
    EXPECT_TRUE(canvas) << (canvas ? "" : canvas.error().message);
    return canvas ? *canvas : PreviewCanvas {};
}

struct Box {
    unsigned left { ~0u };
    unsigned top { ~0u };
    unsigned right { 0 }; // one past the last inked column
    unsigned bottom { 0 };
    bool empty() const { return right == 0; }
};

// Where ink landed within rows [from, to).
Box inkBox(PreviewCanvas const& canvas, unsigned from = 0, unsigned to = ~0u)
{
    Box box;
    for (unsigned y = from; y < std::min(to, canvas.height); ++y) {
        for (unsigned x = 0; x < canvas.width; ++x) {
            if (!canvas.dot(x, y))
                continue;
            box.left = std::min(box.left, x);
            box.right = std::max(box.right, x + 1);
            box.top = std::min(box.top, y);
            box.bottom = std::max(box.bottom, y + 1);
        }
    }
    return box;
}

std::string readFile(std::string const& path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

// The reference picture is kept as a fixture. When the drawing changes on
// purpose, run this test once with PEXOLIN_UPDATE_REFERENCES=1 (see
// ReferenceFiles.h) and look at the new picture before committing it.
TEST(EscPosInterpreter, DrawsTheTableOrderTicketAsItsReferencePicture)
{
    auto const canvas = drawn(rendered(test::tableOrderElements(), {}, 32));
    std::string const fixture = PEXOLIN_PREVIEW_FIXTURES "/table-order.png";
    if (test::updatingReferences()) {
        auto png = encodePreviewPng(canvas);
        ASSERT_TRUE(png);
        test::updateReference(fixture, *png);
    }
    std::string const bytes = readFile(fixture);
    ASSERT_FALSE(bytes.empty()) << fixture;
    auto const reference = decodePreviewPng({ reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size() });
    ASSERT_TRUE(reference) << reference.error().message;
    EXPECT_EQ(reference->width, canvas.width);
    EXPECT_EQ(reference->height, canvas.height);
    EXPECT_TRUE(*reference == canvas) << "the drawing differs from " << fixture;
}

TEST(EscPosInterpreter, PrintsAPictureDotForDotWhereThePrinterWould)
{
    // A 100 × 40 picture with structure on every row and column; 100 is not a
    // multiple of 8, so the raster rows carry padding bits that must stay blank.
    Picture picture;
    picture.width = 100;
    picture.height = 40;
    picture.layout = Picture::Layout::GreyAlpha;
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            picture.pixels.push_back(static_cast<std::uint8_t>((x * 7 + y * 13) % 256));
            picture.pixels.push_back(255);
        }
    }
    TicketImageMap images;
    images.emplace("logo", picture);
    auto const canvas = drawn(rendered({ Image { "logo", std::nullopt } }, std::move(images)));

    // Centred: the raster is 13 bytes (104 dots) wide.
    unsigned const left = (576 - 104) / 2;
    for (unsigned y = 0; y < picture.height; ++y) {
        for (unsigned x = 0; x < canvas.width; ++x) {
            bool const inside = x >= left && x < left + picture.width;
            // Printed where the grey is 128 or darker.
            bool const expected = inside && picture.pixel(x - left, y)[0] <= 128;
            ASSERT_EQ(canvas.dot(x, y), expected ? 1 : 0) << "dot " << x << "," << y;
        }
    }
    // The blank line after the picture holds no ink.
    EXPECT_TRUE(inkBox(canvas, picture.height, picture.height + previewLineSpacing).empty());
}

TEST(EscPosInterpreter, PlacesTextByJustificationAndSize)
{
    struct Case {
        char const* name;
        std::uint8_t size; // GS ! n
        std::uint8_t justification;
        PaperWidth paper;
        unsigned cellLeft; // where the four cells start
    };
    // "MMMM": four cells of 12 × width dots.
    Case const cases[] = {
        { "left 1x1", 0x00, 0, PaperWidth::Mm80, 0 },
        { "centre 1x1", 0x00, 1, PaperWidth::Mm80, (576 - 48) / 2 },
        { "right 1x1", 0x00, 2, PaperWidth::Mm80, 576 - 48 },
        { "centre 2x2", 0x11, 1, PaperWidth::Mm80, (576 - 96) / 2 },
        { "right 3x3", 0x22, 2, PaperWidth::Mm80, 576 - 144 },
        { "centre 2x1", 0x10, 1, PaperWidth::Mm80, (576 - 96) / 2 },
        { "left 1x8", 0x07, 0, PaperWidth::Mm80, 0 },
        { "centre 1x1 on 58 mm", 0x00, 1, PaperWidth::Mm58, (384 - 48) / 2 },
        { "right 8x8 on 58 mm", 0x77, 2, PaperWidth::Mm58, 384 - 384 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = hex("1B 40  1B 74 13  1D 21 00  1B 61 00"); // reset, code page 858
        bytes[7] = c.size;
        bytes[10] = c.justification;
        for (auto b : hex("4D 4D 4D 4D  1B 64 01")) // MMMM, print and feed
            bytes.push_back(b);
        auto const canvas = drawn(bytes, c.paper);
        unsigned const width = (c.size >> 4) + 1u;
        unsigned const height = (c.size & 0x0F) + 1u;
        Box const ink = inkBox(canvas);
        ASSERT_FALSE(ink.empty());
        // Inside the four cells, and filling most of their width ('M' is wide).
        EXPECT_GE(ink.left, c.cellLeft);
        EXPECT_LE(ink.right, c.cellLeft + 48 * width);
        EXPECT_GE(ink.right - ink.left, 40 * width);
        // From the top of the line, as tall as the cells allow; the paper
        // moves on by the taller of the line and the line spacing.
        EXPECT_LE(ink.bottom, 24 * height);
        EXPECT_GE(ink.bottom - ink.top, 14 * height);
        EXPECT_EQ(canvas.height, std::max(24 * height, previewLineSpacing));
    }
}

TEST(EscPosInterpreter, DrawsEmphasisUnderlineWrappingAndTheCut)
{
    // Underlined "AB": the cell's bottom row is solid under both cells.
    auto underlined = drawn(hex("1B 40  1B 2D 01  41 42  0A"));
    for (unsigned x = 0; x < 24; ++x)
        EXPECT_EQ(underlined.dot(x, 23), 1) << x;
    EXPECT_EQ(underlined.dot(24, 23), 0);

    // Emphasis thickens every stroke: more ink, same cells.
    auto const plain = drawn(hex("1B 40  48 0A"));
    auto const bold = drawn(hex("1B 40  1B 45 01  48 0A"));
    auto const count = [](PreviewCanvas const& c) { return std::count(c.dots.begin(), c.dots.end(), 1); };
    EXPECT_GT(count(bold), count(plain));
    EXPECT_LE(inkBox(bold).right, 12u);

    // 49 characters on 48 columns: the last one goes to the next line, at its start.
    std::vector<std::uint8_t> wide = hex("1B 40");
    wide.insert(wide.end(), 49, 'W');
    wide.push_back(0x0A);
    auto const wrapped = drawn(wide);
    EXPECT_EQ(wrapped.height, 2 * previewLineSpacing);
    Box const second = inkBox(wrapped, previewLineSpacing);
    EXPECT_LE(second.right, 12u);
    EXPECT_GT(inkBox(wrapped, 0, previewLineSpacing).right, 570u);

    // A cut is a dashed line across the paper.
    auto const cut = drawn(hex("1B 40  1D 56 41 00"));
    Box const line = inkBox(cut);
    EXPECT_EQ(line.left, 0u);
    EXPECT_GE(line.right, 560u);
    EXPECT_EQ(cut.dot(0, line.top), 1);
    EXPECT_EQ(cut.dot(8, line.top), 0);
}

TEST(EscPosInterpreter, RefusesWhatItDoesNotKnowNamingTheOffset)
{
    struct Case {
        char const* bytes;
        char const* message;
    };
    Case const cases[] = {
        { "1B 40  07", "unknown byte 0x07 at offset 2" },
        { "1B 40  41 42  1B 21 00", "unknown command ESC 0x21 at offset 4" },
        { "1B 40  1D 4C 00 00", "unknown command GS 0x4C at offset 2" },
        { "1B 40  82", "byte 0x82 at offset 2 is text above 0x7F, but no code page was selected (ESC t)" },
        { "1B 40  1B 74 10", "code page 16 (ESC t at offset 2) cannot be drawn; only 19, code page 858, can" },
        { "1D 21 08", "character size 0x08 (GS ! at offset 0) is out of range" },
        { "1B 40  1B 64", "command at offset 2 is cut short by the end of the data" },
        { "1D 76 30 00 02 00 02 00 FF C0 80", "the picture (GS v 0 at offset 0) needs 4 bytes of dots, but only 3 follow" },
        { "41  1D 76 30 00 01 00 01 00 FF", "the picture (GS v 0) at offset 1 comes while a line of text is still open" },
        { "1D 28 6B 03 00 31 51 30", "the QR code (GS ( k at offset 0) is printed before any data was stored" },
        { "1D 28 6B 03 00 30 43 04", "symbol type 48 (GS ( k at offset 0) cannot be drawn; only QR codes (49) can" },
        { "1D 56 07", "cut mode 7 (GS V at offset 0) is out of range" },
        { "10 04 05", "unknown command DLE 0x04 0x05 at offset 0" },
        { "10 04", "command at offset 0 is cut short by the end of the data" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto const result = drawEscPos(hex(c.bytes));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
    }
}

// The status queries asked before a ticket reach the printer with it and put nothing on paper.
TEST(EscPosInterpreter, StatusQueriesDrawNothing)
{
    auto const plain = drawEscPos(hex("1B 40  41 0A  1D 56 41 00"));
    auto const asked = drawEscPos(hex("10 04 01  10 04 02  10 04 03  10 04 04  1B 40  41 0A  1D 56 41 00"));
    ASSERT_TRUE(plain) << plain.error().message;
    ASSERT_TRUE(asked) << asked.error().message;
    EXPECT_TRUE(*plain == *asked);
}

TEST(EscPosInterpreter, StopsAtFourMetresOfPaper)
{
    // 1092 feeds of 30 dots stay within 32768 dots; the 1093rd, at offset
    // 2 + 1092 × 3, does not. A body of feeds must not cost gigabytes.
    auto feeds = hex("1B 40");
    for (int i = 0; i < 1092; ++i)
        feeds.insert(feeds.end(), { 0x1B, 0x64, 0x01 });
    auto const within = drawEscPos(feeds);
    ASSERT_TRUE(within);
    EXPECT_EQ(within->height, 32760u);
    feeds.insert(feeds.end(), { 0x1B, 0x64, 0x01, 0x0A });
    auto const past = drawEscPos(feeds);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message, "the ticket runs past 32768 dots (4 m of paper) at the command at offset 3278; the preview stops there");

    // A picture 16640 rows tall printed at double height is refused before it is drawn.
    auto tall = hex("1D 76 30 02 01 00 00 41");
    tall.resize(tall.size() + 16640, 0xFF);
    auto const picture = drawEscPos(tall);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().message, "the ticket runs past 32768 dots (4 m of paper) at the command at offset 0; the preview stops there");
}

TEST(EscPosInterpreter, RefusesQrDataThatNoSymbolHolds)
{
    // The renderer takes up to 7089 bytes; a level M symbol holds 2331 bytes at most.
    std::string const content(3000, 'x');
    std::vector<std::uint8_t> bytes;
    auto result = renderTicket(MemoryPrinterSink::open(bytes), { QrCode { content } }, {}, 50);
    ASSERT_TRUE(result);
    auto const drawn = drawEscPos(bytes);
    ASSERT_FALSE(drawn);
    // Named at the function that prints the symbol, which the final feed (3
    // bytes) and cut (4 bytes) follow.
    std::size_t const printFunction = bytes.size() - 8 - 3 - 4;
    EXPECT_EQ(drawn.error().message,
        "QR code data of 3000 bytes do not fit a symbol at this error-correction level (GS ( k at offset " + std::to_string(printFunction)
            + ")");
}

#ifdef PEXOLIN_HAVE_ZBAR
// What a phone's camera would read off the preview's QR code.
std::vector<std::string> scanQrCodes(PreviewCanvas const& canvas)
{
    // A quiet zone of 4 modules (16 dots) all round, as paper gives it.
    unsigned const margin = 16;
    unsigned const width = canvas.width + 2 * margin;
    unsigned const height = canvas.height + 2 * margin;
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(width) * height, 255);
    for (unsigned y = 0; y < canvas.height; ++y)
        for (unsigned x = 0; x < canvas.width; ++x)
            grey[(y + margin) * width + x + margin] = canvas.dot(x, y) ? 0 : 255;
    zbar::ImageScanner scanner;
    scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::Image image(width, height, "Y800", grey.data(), grey.size());
    scanner.scan(image);
    std::vector<std::string> found;
    for (auto symbol = image.symbol_begin(); symbol != image.symbol_end(); ++symbol)
        found.push_back(symbol->get_data());
    image.set_data(nullptr, 0);
    return found;
}

TEST(EscPosInterpreter, DrawsQrCodesThatScanBackToTheirContent)
{
    for (std::string const& content : std::vector<std::string> { "17", "https://admin.pexolin.app/pedido/17?mesa=4", std::string(400, '7') }) {
        SCOPED_TRACE(content);
        auto const canvas = drawn(rendered({ QrCode { content } }));
        EXPECT_EQ(scanQrCodes(canvas), std::vector<std::string> { content });
    }
}
#endif

}
}
