#include "TicketRenderer.h"

#include "CodePage858.h"
#include "HexBytes.h"
#include "Pictures.h"
#include "RasterImage.h"
#include "RecordingSink.h"
#include "TableOrderTicket.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace pexolin {
namespace {

using test::hex;
using test::Pixels;
using test::RecordingSink;
using test::ScratchDirectory;
using test::SinkFaults;
using test::SinkRecord;
using test::toHex;
using Writes = std::vector<std::vector<std::uint8_t>>;
using Format = std::optional<std::vector<std::string>>;

// Black pictures of `width` × 2, whose raster is easy to write out.
Picture blackPicture(int width)
{
    return test::toPicture(Pixels(width, 2, 3, 0));
}

std::vector<std::uint8_t> pc858(std::string_view text)
{
    return encodeTicketText(text, CodePage::PC858);
}

// Every test renders with TMPDIR pointing at its own directory, so that it can
// check which temporary files were left behind.
class Renderer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (char const* old = std::getenv("TMPDIR"))
            m_oldTmpdir = old;
        ::setenv("TMPDIR", m_scratch.path().c_str(), 1);
    }
    void TearDown() override
    {
        EXPECT_EQ(m_scratch.entries(), std::vector<std::string> {}) << "temporary files left behind";
        if (m_oldTmpdir)
            ::setenv("TMPDIR", m_oldTmpdir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    std::expected<void, Failure> render(
        std::vector<TicketElement> elements, TicketImageMap images = {}, std::uint64_t maxLength = 50, SinkFaults faults = {})
    {
        m_record = std::make_shared<SinkRecord>();
        return renderTicket(RecordingSink::open(m_record, std::move(faults)), std::move(elements), std::move(images), maxLength);
    }

    Writes const& writes() const { return m_record->writes; }

    // The writes of the elements, without the two at the start and the two at the end.
    Writes body() const
    {
        auto const& all = m_record->writes;
        if (all.size() < 4)
            return {};
        return { all.begin() + 2, all.end() - 2 };
    }

    ScratchDirectory m_scratch;
    std::optional<std::string> m_oldTmpdir;
    std::shared_ptr<SinkRecord> m_record;
};

// The table order ticket with a logo at its end.
std::vector<TicketElement> tableOrderWithLogo()
{
    auto elements = test::tableOrderElements();
    elements.push_back(Image { "https://example.test/logo.png", std::nullopt });
    return elements;
}

// clang-format off
Writes tableOrderWithLogoWrites()
{
    return {
        hex("1B 40"), // ESC @
        hex("1B 74 13"), // ESC t 19: PC858
        // heading1
        hex("1D 21 11"), // GS ! 2×2
        hex("1B 2D 00"), // underline off
        hex("1B 45 00"), // emphasis off
        hex("1B 61 00"), // left
        hex("1B 61 01"), // "center"
        hex("4D 65 73 61 20 34"), // Mesa 4
        hex("1B 64 01"), // ESC d 1
        hex("1B 3F 0A 00"), // reset
        // text
        hex("1D 21 00"), // GS ! 1×1
        hex("1B 2D 00"),
        hex("1B 45 00"),
        hex("1B 61 00"),
        hex("1B 45 01"), // "bold"
        hex("50 65 64 69 64 6F 20 31 37"), // Pedido 17
        hex("1B 64 01"),
        hex("1B 3F 0A 00"),
        // listOrders
        hex("1D 21 00"),
        hex("1B 2D 00"),
        hex("1B 45 00"),
        hex("1B 61 00"),
        hex("20 20 32 20 43 61 66 82 20 20 20 20 20 20 20 31 2E 35 30 D5 20 20 20 33 2E 30 30 D5"), // "  2 Café" to 12, price, total
        hex("1B 64 01"),
        hex("20 20 20 20 73 69 6E 20 61 7A A3 63 61 72"), // "    sin azúcar"
        hex("1B 64 01"),
        hex("20"), // blank line after the order
        hex("1B 64 01"),
        // newLine
        hex("1B 64 01"),
        // qrCode: model 1, size 4, level M, store "17", print
        hex("1D 28 6B 04 00 31 41 31 00 1D 28 6B 03 00 31 43 04 1D 28 6B 03 00 31 45 31"
            " 1D 28 6B 05 00 31 50 30 31 37 1D 28 6B 03 00 31 51 30"),
        // image
        hex("1B 61 01"), // centred
        hex("18"), // CAN
        hex("1D 76 30 00 02 00 02 00 FF FF FF FF"), // GS v 0: 16 × 2 black
        hex("20"),
        hex("1B 64 01"),
        // end
        hex("1B 64 01"),
        hex("1D 56 41 00"), // feed and cut
    };
}
// clang-format on

TEST_F(Renderer, TableOrderTicketWriteByWrite)
{
    TicketImageMap images { { "https://example.test/logo.png", blackPicture(16) } };
    ASSERT_TRUE(render(tableOrderWithLogo(), images, 32));
    EXPECT_EQ(writes(), tableOrderWithLogoWrites());
    EXPECT_EQ(m_record->flushCalls, 1u);
    EXPECT_TRUE(m_record->destroyed) << "the sink is released when rendering returns";
}

TEST_F(Renderer, EmptyTicket)
{
    ASSERT_TRUE(render({}));
    EXPECT_EQ(writes(), (Writes { hex("1B 40"), hex("1B 74 13"), hex("1B 64 01"), hex("1D 56 41 00") }));
}

TEST_F(Renderer, FormatWordsInEachKindsOrder)
{
    struct Case {
        char const* name;
        TicketElement element;
        std::vector<std::string> styles; // the commands between the preamble and the text
    };
    Case const cases[] = {
        { "text", Text { "x", Format { { "center", "bold" } } }, { "1B 45 01", "1B 61 01" } },
        { "heading2", Heading2 { "x", Format { { "center", "bold" } } }, { "1B 61 01", "1B 45 01" } },
        { "heading1 all", Heading1 { "x", Format { { "underline", "center", "bold", "bold" } } }, { "1B 45 01", "1B 2D 01", "1B 61 01" } },
        { "heading2 all", Heading2 { "x", Format { { "underline", "bold", "center" } } }, { "1B 61 01", "1B 45 01", "1B 2D 01" } },
        { "case-sensitive", Text { "x", Format { { "Bold", "centre", "" } } }, {} },
        { "empty", Text { "x", Format { std::vector<std::string> {} } }, {} },
        { "absent", Text { "x", std::nullopt }, {} },
    };
    for (auto const& c : cases) {
        ASSERT_TRUE(render({ c.element }));
        auto const body = this->body();
        ASSERT_EQ(body.size(), 4 + c.styles.size() + 3) << c.name;
        std::vector<std::string> styles;
        for (std::size_t i = 4; i < 4 + c.styles.size(); ++i)
            styles.push_back(toHex(body[i]));
        EXPECT_EQ(styles, c.styles) << c.name;
        EXPECT_EQ(body[body.size() - 3], hex("78")) << c.name;
    }

    // Sizes: heading1 2×2, heading2 3×3 (the larger), text 1×1.
    ASSERT_TRUE(render({ Heading1 { "a" }, Heading2 { "b" }, Text { "c" } }));
    EXPECT_EQ(body()[0], hex("1D 21 11"));
    EXPECT_EQ(body()[7], hex("1D 21 22"));
    EXPECT_EQ(body()[14], hex("1D 21 00"));
}

TEST_F(Renderer, OrderLineLayout)
{
    std::string const forty(40, 'A');
    struct Case {
        char const* name;
        std::uint64_t maxLength;
        Order order;
        std::string line; // as UTF-8
    };
    Case const cases[] = {
        // right part 19 bytes, m = 28: the 44-byte left part is cut to 25 and padded to 28
        { "cut", 50, { forty, 1, 12.5, 12.5, {} }, "  1 " + forty.substr(0, 21) + "      12.50€   12.50€" },
        { "m = 0", 10, { forty, 1, 12.5, 12.5, {} }, "   12.50€   12.50€" },
        { "table order line", 32, { "Café", 2, 1.5, 3, {} }, "  2 Café       1.50€   3.00€" },
        // 17-byte right part, m = 30: padded to 30 characters, 46 characters in all
        { "characters pad", 50, { "Café", 2, 1.5, 3, {} }, "  2 Café" + std::string(22, ' ') + "   1.50€   3.00€" },
        // m = 12, cut to 9 bytes: "é" would take bytes 9 and 10, so it goes
        { "no split character", 32, { "Cafeéteria", 2, 1.5, 3, {} }, "  2 Cafe" + std::string(4, ' ') + "   1.50€   3.00€" },
        // exactly m bytes long is cut too
        { "m bytes", 32, { "Cafeter!", 2, 1.5, 3, {} }, "  2 Cafet" + std::string(3, ' ') + "   1.50€   3.00€" },
        { "one byte short", 32, { "Cafeter", 2, 1.5, 3, {} }, "  2 Cafeter " + std::string("   1.50€   3.00€") },
        { "amounts", 60, { "x", 4294967295u, 0.125, 1234567.891, {} }, "  4294967295 x" + std::string(20, ' ') + "   0.12€   1234567.89€" },
        { "negative", 30, { "x", 0, -2.5, -0.001, {} }, "  0 x" + std::string(3, ' ') + "   -2.50€   -0.00€" },
    };
    for (auto const& c : cases) {
        ASSERT_TRUE(render({ ListOrders { { c.order } } }, {}, c.maxLength)) << c.name;
        // clang-format off
        Writes const expected {
            hex("1D 21 00"), hex("1B 2D 00"), hex("1B 45 00"), hex("1B 61 00"), // 1×1, plain, left
            pc858(c.line), hex("1B 64 01"), // the order line
            hex("20"), hex("1B 64 01"), // the blank line; no reset follows the list
        };
        // clang-format on
        EXPECT_EQ(body(), expected) << c.name << "\n" << toHex(body().at(4));
    }
}

TEST_F(Renderer, OrderDescriptionsAndSeveralOrders)
{
    ASSERT_TRUE(render({ ListOrders { {
                           Order { "A", 1, 1, 1, { "sin sal", "" } },
                           Order { "B", 2, 2, 4, {} },
                       } } },
        {}, 28));
    // clang-format off
    Writes const expected {
        hex("1D 21 00"), hex("1B 2D 00"), hex("1B 45 00"), hex("1B 61 00"),
        pc858("  1 A      1.00€   1.00€"), hex("1B 64 01"),
        pc858("    sin sal"), hex("1B 64 01"),
        pc858("    "), hex("1B 64 01"),
        hex("20"), hex("1B 64 01"),
        pc858("  2 B      2.00€   4.00€"), hex("1B 64 01"),
        hex("20"), hex("1B 64 01"),
    };
    // clang-format on
    EXPECT_EQ(body(), expected);
}

TEST_F(Renderer, HugeMaxLengthFailsOnlyWhereOrdersNeedIt)
{
    auto const orders = ListOrders { { Order { "A", 1, 1, 1, {} } } };
    for (std::uint64_t const maxLength : { std::uint64_t { 4097 }, std::numeric_limits<std::uint64_t>::max() }) {
        auto const result = render({ Text { "hola" }, orders }, {}, maxLength);
        ASSERT_FALSE(result);
        EXPECT_EQ(
            result.error().message, "Input error: max_length " + std::to_string(maxLength) + " is too large, it should be at most 4096");
        EXPECT_EQ(m_record->writeCalls, 0u);
    }

    ASSERT_TRUE(render({ orders }, {}, 4096));
    EXPECT_EQ(body().at(4).size(), 4096u - 2 * 2); // two "€" of 3 bytes are one byte each in PC858
    // Without orders the width is never used.
    ASSERT_TRUE(render({ Text { "hola" }, ListOrders {} }, {}, std::numeric_limits<std::uint64_t>::max()));
}

TEST_F(Renderer, QrCodeLimitFailsTheWholeTicket)
{
    ASSERT_TRUE(render({ Text { "antes" }, QrCode { std::string(7089, 'q') } }));
    EXPECT_EQ(body().back().size(), 25 + 8 + 7089 + 8u);

    auto const result = render({ Text { "antes" }, QrCode { std::string(7090, 'q') } });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Input error: QR code data is too long (7090), its length should be smaller than 7090");
    EXPECT_EQ(m_record->writeCalls, 0u);
    EXPECT_EQ(m_record->flushCalls, 0u);
    EXPECT_TRUE(m_record->destroyed);
}

TEST_F(Renderer, SinkFailingOnEveryWrite)
{
    std::size_t const total = tableOrderWithLogoWrites().size();
    for (std::size_t failing = 1; failing <= total; ++failing) {
        TicketImageMap images { { "https://example.test/logo.png", blackPicture(16) } };
        auto const result = render(tableOrderWithLogo(), images, 32, { .failWrite = failing });
        ASSERT_FALSE(result) << failing;
        EXPECT_EQ(result.error().message, "IO error: printer went away");
        EXPECT_EQ(m_record->writeCalls, failing);
        EXPECT_EQ(m_record->flushCalls, 0u);
    }

    auto const result = render({}, {}, 50, { .failFlush = true, .error = DeviceError::io("flush refused") });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "IO error: flush refused");
    EXPECT_EQ(m_record->writeCalls, 4u);
}

Writes printedImage(std::string_view raster)
{
    return { hex("1B 61 01"), hex("18"), hex(raster), hex("20"), hex("1B 64 01") };
}

Writes const blankLine { hex("20"), hex("1B 64 01") };

TEST_F(Renderer, Base64ImagesShareTheFirstIdenticalOnesKey)
{
    std::vector<TicketElement> const elements {
        NewLine {}, Image { "https://example.test/a.png", "QUJD" }, // a url wins over the data
        Image { std::nullopt, "QUJD" },                             // index 2
        Image { std::nullopt, "REVG" },                             // index 3: not in the map
        Image {},                                                   // neither member: skipped entirely
        Image { std::nullopt, "QUJD" },                             // same data as index 2
    };
    TicketImageMap images {
        { "https://example.test/a.png", blackPicture(8) }, { "base64_image_2", blackPicture(16) },
        { "base64_image_5", blackPicture(24) }, // never used
    };
    ASSERT_TRUE(render(elements, images));

    Writes expected { hex("1B 64 01") };
    auto const append = [&](Writes const& more) { expected.insert(expected.end(), more.begin(), more.end()); };
    append(printedImage("1D 76 30 00 01 00 02 00 FF FF"));
    append(printedImage("1D 76 30 00 02 00 02 00 FF FF FF FF"));
    append(blankLine);
    append(printedImage("1D 76 30 00 02 00 02 00 FF FF FF FF"));
    EXPECT_EQ(body(), expected);
}

TEST_F(Renderer, ImagesPrintTheDotsOfTheOriginalPicture)
{
    // A picture larger than its printed size is sampled by the raster step;
    // the dots must be those of the raster built straight from it.
    struct Case {
        int width, height, bands;
    };
    Case const cases[] = { { 301, 97, 4 }, { 577, 203, 3 }, { 150, 1000, 2 }, { 100, 30, 1 }, { 145, 145, 4 } };
    std::mt19937 random(4);
    auto const options = *RasterOptions::create(144, std::nullopt, RasterScale::Normal);
    for (auto const& c : cases) {
        Pixels pixels(c.width, c.height, c.bands, 0);
        for (auto& value : pixels.data)
            value = static_cast<std::uint8_t>(random());
        auto const picture = test::toPicture(pixels);
        std::vector<std::uint8_t> direct;
        ASSERT_TRUE(appendRasterCommand(direct, picture, options));

        ASSERT_TRUE(render({ Image { "pic", std::nullopt } }, { { "pic", picture } }));
        ASSERT_EQ(body().size(), 5u);
        EXPECT_EQ(body()[2], direct) << c.width << "x" << c.height << "x" << c.bands;
    }
}

TEST_F(Renderer, QrCodeAfterAnImageStaysCentred)
{
    TicketImageMap images { { "logo", blackPicture(8) } };
    ASSERT_TRUE(render({ Image { "logo", std::nullopt }, QrCode { "17" } }, images));
    auto const body = this->body();
    ASSERT_EQ(body.size(), 6u);
    EXPECT_EQ(body[0], hex("1B 61 01"));
    EXPECT_EQ(body[5][0], 0x1D); // the QR code, with no justification command before it
}

TEST_F(Renderer, ImageFailuresLeaveOnlyWhatWasQueued)
{
    // Too tall to print, either with its pixels or as the decoder hands such
    // a picture over, without them: centred, then the raster fails after its
    // CAN, and the ticket goes on.
    auto const tooTall = test::toPicture(Pixels(8, 65536, 1, 0));
    Picture const undecoded { 8, 65536, Picture::Layout::GreyAlpha, {} };

    ASSERT_TRUE(render({ Image { "tall", std::nullopt }, Image { "undecoded", std::nullopt }, Text { "fin" } },
        { { "tall", tooTall }, { "undecoded", undecoded } }));
    auto const body = this->body();
    ASSERT_GE(body.size(), 8u);
    Writes const images(body.begin(), body.begin() + 8);
    Writes const unprinted { hex("1B 61 01"), hex("18"), hex("20"), hex("1B 64 01") };
    Writes expected = unprinted;
    expected.insert(expected.end(), unprinted.begin(), unprinted.end());
    EXPECT_EQ(images, expected);
    EXPECT_EQ(body[body.size() - 3], hex("66 69 6E"));
}

TEST_F(Renderer, ConcurrentTicketsKeepTheirOwnPictures)
{
    // Pictures of different widths give different rasters; each job must print
    // its own in every round.
    constexpr int rounds = 15;
    auto const job = [](int width, std::string& problem) {
        for (int round = 0; round < rounds && problem.empty(); ++round) {
            auto const record = std::make_shared<SinkRecord>();
            TicketImageMap images { { "pic", blackPicture(width) } };
            if (!renderTicket(RecordingSink::open(record), { Image { "pic", std::nullopt } }, std::move(images), 50)) {
                problem = "render failed";
                break;
            }
            auto const& raster = record->writes.at(4);
            if (raster.size() != 8u + static_cast<std::size_t>(width / 8) * 2 || raster[4] != width / 8)
                problem = "wrong picture for width " + std::to_string(width) + ": " + toHex(raster);
        }
    };
    std::string firstProblem, secondProblem;
    std::thread first(job, 8, std::ref(firstProblem));
    std::thread second(job, 136, std::ref(secondProblem));
    first.join();
    second.join();
    EXPECT_EQ(firstProblem, "");
    EXPECT_EQ(secondProblem, "");
}

}
}
