/*
 * Checks raster printing from the limits and size arithmetic down to the bytes put in the
 * printer's queue. Most file tests build pixels in memory, save them as a PNG in a scratch
 * directory, print that file and read the queue back. The first command is the cancel byte 0x18,
 * the second an 8-byte header followed by the packed dots. Scaled pictures are compared with a
 * separate floating-point calculation, the others with dots worked out by hand. Since the cancel
 * is queued ahead of decoding, a failed print still leaves it there.
 */
#include "RasterImage.h"

#include "HexBytes.h"
#include "PictureDecoder.h"
#include "Pictures.h"
#include "RecordingSink.h"
#include "TicketPrinter.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

namespace pexolin {
namespace {

using test::hex;
using test::Pixels;
using test::RecordingSink;
using test::ScratchDirectory;
using test::SinkRecord;
using test::toHex;

// Limits the width to 144 dots and leaves the height open. 144 is a multiple of 8, so create()
// accepts it and the result can be dereferenced unchecked.
RasterOptions ticketOptions()
{
    return *RasterOptions::create(144, std::nullopt, RasterScale::Normal);
}

// Returns a copy, so the bytes remain usable after the printer is gone, as RasterFile::print
// needs.
std::vector<std::uint8_t> command(TicketPrinter const& printer, std::size_t index)
{
    auto const bytes = printer.queuedCommand(index);
    return { bytes.begin(), bytes.end() };
}

// The raster data computed straight from the formulas, in floating point,
// for comparison with the integer implementation.
std::vector<std::uint8_t> referenceDots(Pixels const& source, int width, int height)
{
    int const bytesPerRow = (width + 7) / 8;
    std::vector<std::uint8_t> dots(static_cast<std::size_t>(bytesPerRow) * height, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Takes the source pixel under the centre of the dot. From 576 columns to 144, dot 0
            // lands on 0.5 * 4 = 2, not on column 0. The result stays below the source width, so
            // no clamping is needed.
            int const sx = static_cast<int>(std::floor((x + 0.5) * source.width / width));
            int const sy = static_cast<int>(std::floor((y + 0.5) * source.height / height));
            std::uint8_t const* p = source.at(sx, sy);
            // One- and two-band pictures use their grey for all three colours; without an alpha
            // band the pixel is opaque.
            double r = p[0], g = p[0], b = p[0], a = 255;
            if (source.bands >= 3) {
                g = p[1];
                b = p[2];
            }
            if (source.bands == 2)
                a = p[1];
            if (source.bands == 4)
                a = p[3];
            // Blends onto white and rounds down per channel, before the grey is computed. Rounding
            // in another order could move a pixel across the threshold.
            auto const flat = [a](double c) { return std::floor((c * a + (255 - a) * 255) / 255); };
            // The weights add up to 10000, so white stays 255 and a neutral grey keeps its value.
            double const grey = std::floor((2126 * flat(r) + 7152 * flat(g) + 722 * flat(b)) / 10000);
            // The leftmost dot of each group of eight is the highest bit; a set bit prints.
            if (grey < 129)
                dots[static_cast<std::size_t>(y) * bytesPerRow + x / 8] |= 0x80 >> (x % 8);
        }
    }
    return dots;
}

TEST(RasterOptions, ChecksMultiplesOfEight)
{
    struct Case {
        std::optional<std::uint32_t> maxWidth;
        std::optional<std::uint32_t> maxHeight;
        char const* message; // nullptr: accepted
    };
    Case const cases[] = {
        { 144, std::nullopt, nullptr },
        { 144, 96, nullptr },
        { std::nullopt, std::nullopt, nullptr },
        { 100, std::nullopt, "bit image max width must be a multiple of 8" },
        { 100, 100, "bit image max width must be a multiple of 8" }, // the width is checked first
        { 144, 100, "bit image max height must be a multiple of 8" },
        { std::nullopt, 12, "bit image max height must be a multiple of 8" },
    };
    for (auto const& c : cases) {
        auto const options = RasterOptions::create(c.maxWidth, c.maxHeight, RasterScale::Normal);
        // Accepted cases leave the loop body here, because error() may be read only on a failed
        // result.
        if (!c.message) {
            EXPECT_TRUE(options);
            continue;
        }
        ASSERT_FALSE(options);
        EXPECT_EQ(options.error(), DeviceError::input(c.message));
    }
}

TEST(RasterImage, ScalesDownIntoTheBox)
{
    struct Case {
        std::optional<std::uint32_t> maxWidth;
        std::optional<std::uint32_t> maxHeight;
        std::uint64_t width, height;
        RasterSize expected;
    };
    // With a single limit, that side alone decides whether to scale, but the box is then square.
    // At a maximum height of 96, 300x96 stays as it is, while 300x192 shrinks by 96/300 to 96x61
    // and not to 150x96.
    Case const cases[] = {
        { 144, std::nullopt, 576, 200, { 144, 50 } },
        { 144, std::nullopt, 200, 576, { 50, 144 } },  // a tall picture fits the square box
        { 144, std::nullopt, 100, 300, { 100, 300 } }, // narrow enough: unscaled however tall
        { 144, std::nullopt, 144, 9000, { 144, 9000 } },
        { 144, std::nullopt, 10, 2, { 10, 2 } },      // never enlarged
        { 144, std::nullopt, 288, 3, { 144, 2 } },    // 1.5 rounds away from zero
        { 144, std::nullopt, 100000, 1, { 144, 1 } }, // at least one dot
        { 144, 96, 100, 300, { 32, 96 } },
        { 144, 96, 200, 50, { 144, 36 } },
        { std::nullopt, 96, 300, 192, { 96, 61 } }, // 61.44
        { std::nullopt, 96, 300, 96, { 300, 96 } },
        { std::nullopt, std::nullopt, 70000, 3, { 70000, 3 } },
    };
    for (auto const& c : cases) {
        auto const options = *RasterOptions::create(c.maxWidth, c.maxHeight, RasterScale::Normal);
        EXPECT_EQ(rasterSize(c.width, c.height, options), c.expected) << c.width << "x" << c.height;
    }
}

class RasterFile : public ::testing::Test {
protected:
    // CAN, then the raster command, from printRasterImage on a PNG of `pixels`.
    std::vector<std::uint8_t> print(Pixels const& pixels, RasterOptions const& options)
    {
        // A new printer per call keeps the queue indices fixed: 0 for the cancel, 1 for the
        // raster.
        TicketPrinter printer(RecordingSink::open(std::make_shared<SinkRecord>()));
        auto const printed = printer.printRasterImage(m_directory.savePng(pixels, "picture.png"), options);
        EXPECT_TRUE(printed) << (printed ? "" : printed.error().display());
        EXPECT_EQ(printer.queuedCommandCount(), 2u);
        // ASSERT macros need a void function, so the count is tested again here to keep command()
        // from reading an entry that does not exist.
        if (printer.queuedCommandCount() != 2)
            return {};
        EXPECT_EQ(command(printer, 0), hex("18"));
        return command(printer, 1);
    }

    // GoogleTest builds a fixture object per test, so files are not shared between tests. Within
    // one test, print() overwrites the same picture.png.
    ScratchDirectory m_directory;
};

TEST_F(RasterFile, TenByTwoPicture)
{
    // Ten dots need two bytes per row. A black first row sets eight bits and then two, FF C0; in
    // the second row just the first pixel is black.
    Pixels pixels(10, 2, 3, 255);
    for (int x = 0; x < 10; ++x)
        std::fill_n(pixels.at(x, 0), 3, 0);
    std::fill_n(pixels.at(0, 1), 3, 0);
    EXPECT_EQ(toHex(print(pixels, ticketOptions())),
        "1D 76 30 00 02 00 02 00" // GS v 0, m 0, 2 bytes per row, 2 rows
        " FF C0"                  // all ten dots
        " 80 00");                // the leftmost dot only
}

TEST_F(RasterFile, ScaledPicturesMatchTheFormulas)
{
    struct Case {
        int width, height, bands;
        std::optional<std::uint32_t> maxWidth, maxHeight;
        int printedWidth, printedHeight;
        std::string header;
    };
    // Header sizes are low byte first: 100 dots make 13 bytes (0D 00) and 300 rows are 0x012C (2C
    // 01). In the last case the height is the tighter limit, 40/97, which gives 124x40.
    Case const cases[] = {
        { 576, 200, 3, 144, std::nullopt, 144, 50, "1D 76 30 00 12 00 32 00" },
        { 200, 576, 4, 144, std::nullopt, 50, 144, "1D 76 30 00 07 00 90 00" },
        { 100, 300, 1, 144, std::nullopt, 100, 300, "1D 76 30 00 0D 00 2C 01" },
        { 301, 97, 2, 144, 40, 124, 40, "1D 76 30 03 10 00 28 00" },
    };
    std::mt19937 random(858);
    for (auto const& c : cases) {
        Pixels pixels(c.width, c.height, c.bands, 0);
        for (auto& value : pixels.data)
            value = static_cast<std::uint8_t>(random());
        // Ties the scale to the height limit, so the last case also covers the header's mode byte,
        // 03 instead of 00.
        auto const scale = c.maxHeight ? RasterScale::Quadruple : RasterScale::Normal;
        auto const raster = print(pixels, *RasterOptions::create(c.maxWidth, c.maxHeight, scale));
        // Stops before the iterators below could run past the end of a short command.
        ASSERT_GE(raster.size(), 8u);
        EXPECT_EQ(toHex({ raster.begin(), raster.begin() + 8 }), c.header);
        EXPECT_EQ(std::vector<std::uint8_t>(raster.begin() + 8, raster.end()), referenceDots(pixels, c.printedWidth, c.printedHeight))
            << c.width << "x" << c.height;
    }
}

TEST_F(RasterFile, LastByteOfARowHoldsTheRemainingDots)
{
    auto const raster = print(Pixels(200, 576, 1, 0), ticketOptions());
    // 200x576 shrinks to 50x144, and 50 dots take 7 bytes. The last byte holds the two left over,
    // so even an all-black row ends in C0.
    ASSERT_EQ(raster.size(), 8u + 7 * 144);
    for (std::size_t row = 0; row < 144; ++row)
        EXPECT_EQ(toHex({ raster.begin() + 8 + row * 7, raster.begin() + 8 + row * 7 + 7 }), "FF FF FF FF FF FF C0");
}

TEST_F(RasterFile, FlattensOntoWhiteAndThresholdsAt128)
{
    struct Case {
        std::vector<std::uint8_t> rgba;
        bool dot;
    };
    // Black at alpha a flattens to 255 - a, so 127 is the lowest alpha that prints. The colours
    // follow from the weights: green is 7152 * 255 / 10000, rounded down to 182.
    Case const cases[] = {
        { { 0, 0, 0, 0 }, false },                                    // fully transparent black is white paper
        { { 0, 0, 0, 255 }, true }, { { 128, 128, 128, 255 }, true }, // grey 128 prints
        { { 129, 129, 129, 255 }, false },                            // grey 129 does not
        { { 0, 0, 0, 128 }, true },                                   // black at half cover: 127
        { { 0, 0, 0, 127 }, true },                                   // 128
        { { 0, 0, 0, 126 }, false },                                  // 129
        { { 255, 0, 0, 255 }, true },                                 // red: 54
        { { 0, 255, 0, 255 }, false },                                // green: 182
        { { 0, 0, 255, 255 }, true },                                 // blue: 18
    };
    // One pixel per case in a single row. Ten pixels are under the 144 limit, so nothing is scaled
    // and dot i belongs to case i.
    Pixels pixels(static_cast<int>(std::size(cases)), 1, 4, 0);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        std::copy(cases[i].rgba.begin(), cases[i].rgba.end(), pixels.at(static_cast<int>(i), 0));
    auto const raster = print(pixels, ticketOptions());
    ASSERT_EQ(raster.size(), 8u + 2);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        bool const dot = raster[8 + i / 8] & (0x80 >> (i % 8));
        EXPECT_EQ(dot, cases[i].dot) << "pixel " << i;
    }
}

TEST_F(RasterFile, SixteenBitPicturesAreReducedToEightBits)
{
    // 128 and 129 in the high byte, with low bytes that would change the result
    // if they were rounded in rather than dropped.
    std::vector<std::uint16_t> const values { 128 * 256 + 255, 129 * 256 };
    // libvips reads this memory in place without copying it, so `values` has to live until the
    // file is written.
    auto image = vips::VImage::new_from_memory(const_cast<std::uint16_t*>(values.data()), values.size() * 2, 2, 1, 1, VIPS_FORMAT_USHORT)
                     .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
    std::string const file = (m_directory.path() / "deep.png").string();
    image.write_to_file(file.c_str());
    {
        // Confirms that the file really holds 16-bit samples; if it had been saved with 8, the
        // print below would not exercise the reduction.
        std::ifstream in(file, std::ios::binary);
        std::vector<std::uint8_t> const bytes { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
        auto const asIs = [](PictureSize size) { return size; };
        auto const decoded = decodeSampledPicture(bytes, asIs, PictureBudget::process());
        ASSERT_TRUE(decoded);
        ASSERT_EQ(decoded->depth, SampleDepth::Sixteen);
    }

    TicketPrinter printer(RecordingSink::open(std::make_shared<SinkRecord>()));
    ASSERT_TRUE(printer.printRasterImage(file, ticketOptions()));
    EXPECT_EQ(toHex(command(printer, 1)), "1D 76 30 00 01 00 01 00 80");
}

TEST_F(RasterFile, FailuresLeaveTheCancelQueued)
{
    // The header has 16 bits for the row count, so 65536 rows cannot be stated. At 8 dots wide the
    // picture is not scaled, and the height reaches the header unchanged.
    std::string const tall = m_directory.savePng(Pixels(8, 65536, 1, 0), "tall.png");
    std::string const garbage = (m_directory.path() / "garbage.png").string();
    {
        std::FILE* file = std::fopen(garbage.c_str(), "wb");
        std::fputs("not a picture at all", file);
        // Closing flushes the text to disk before the printer opens the file.
        std::fclose(file);
    }
    struct Case {
        std::string path;
        std::string message; // empty: any decoder message
    };
    Case const cases[] = {
        { (m_directory.path() / "missing.png").string(), "" },
        { garbage, "" },
        { tall, "out of range integral type conversion attempted" },
    };
    for (auto const& c : cases) {
        TicketPrinter printer(RecordingSink::open(std::make_shared<SinkRecord>()));
        auto const result = printer.printRasterImage(c.path, ticketOptions());
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error().kind, DeviceError::Kind::Io);
        EXPECT_FALSE(result.error().message.empty());
        if (!c.message.empty()) {
            EXPECT_EQ(result.error().message, c.message);
        }
        // Exactly one command: no part of a raster may be queued once decoding or the size check
        // has failed.
        ASSERT_EQ(printer.queuedCommandCount(), 1u) << c.path;
        EXPECT_EQ(command(printer, 0), hex("18"));
    }

    // One dot less fits.
    TicketPrinter printer(RecordingSink::open(std::make_shared<SinkRecord>()));
    ASSERT_TRUE(printer.printRasterImage(m_directory.savePng(Pixels(8, 65535, 1, 0), "fits.png"), ticketOptions()));
    EXPECT_EQ(toHex({ printer.queuedCommand(1).begin(), printer.queuedCommand(1).begin() + 8 }), "1D 76 30 00 01 00 FF FF");
}

}
}
