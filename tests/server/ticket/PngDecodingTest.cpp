// PNG decoding against pictures whose every sample the test chose: files
// written here with each filter type in turn, several IDAT chunks and Adam7
// passes, so that the dots can be told from the values alone.

#include "PictureDecoder.h"
#include "PngImageData.h"
#include "VipsStartup.h"

#include "DeflatedPng.h"
#include "PngFile.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace pexolin;
using namespace pexolin::test;

namespace {

// The span points into `text` and owns nothing, so the string must outlive its use; callers pass
// named strings such as `made.png`, not temporaries.
std::span<std::uint8_t const> bytesOf(std::string const& text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

// Counts the samples a pixel has in the file, not in the decoded picture. Colour type 3 falls
// through to 1 together with grey, because a palette pixel is a single index; make() looks its
// colours up later.
int channelsOf(int colourType)
{
    return colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
}

// One PNG format to test. The `kinds` table sets the flags by position, so a new field belongs at
// the end or the existing entries shift onto the wrong flag.
struct Kind {
    char const* name;
    int colourType;
    int depth;
    bool interlaced = false;
    bool colourKey = false; // a tRNS chunk naming one grey or colour
    bool fastPath = true;   // inflated whole, without libspng
};

// A picture as its samples, `channels` a pixel, each below 1 << depth.
struct Samples {
    std::uint32_t width;
    std::uint32_t height;
    int channels;
    std::vector<std::uint16_t> values;

    // Points at the first channel of the pixel, with its other channels right after it. `y` is
    // widened first so that the product is not computed in 32 bits.
    std::uint16_t const* at(std::uint32_t x, std::uint32_t y) const { return values.data() + (std::size_t { y } * width + x) * channels; }
};

// The bytes of a row of pixels at `depth`, samples packed most significant first.
std::string packedRow(Samples const& samples, std::uint32_t y, std::vector<std::uint32_t> const& columns, int depth)
{
    std::string row;
    unsigned bits = 0;
    unsigned accumulated = 0;
    // The caller lists the columns, so an interlaced pass packs its own pixels side by side even
    // when they lie 8 apart in the picture.
    for (std::uint32_t x : columns) {
        for (int c = 0; c < samples.channels; ++c) {
            unsigned const value = samples.at(x, y)[c];
            if (depth == 16) {
                row += static_cast<char>(value >> 8);
                row += static_cast<char>(value & 0xFF);
            } else if (depth == 8) {
                row += static_cast<char>(value);
            } else {
                // Depths 1, 2 and 4 divide 8, so the count hits 8 exactly and no sample straddles
                // two bytes. The 2-bit samples 1, 2, 3, 0 become 01 10 11 00, or 0x6C.
                accumulated = accumulated << depth | value;
                bits += static_cast<unsigned>(depth);
                if (bits == 8) {
                    row += static_cast<char>(accumulated);
                    bits = accumulated = 0;
                }
            }
        }
    }
    // A row ends on a whole byte, its unused low bits zero: 37 one-bit pixels fill four bytes and
    // leave five bits, shifted up by three.
    if (bits > 0)
        row += static_cast<char>(accumulated << (8 - bits));
    return row;
}

// The Paeth predictor: picks whichever of left `a`, above `b` and upper left `c` is nearest to a +
// b - c, ties going to `a`, then `b`. With 10, 20 and 15 the estimate is 15, the distances are 5,
// 5 and 0, and the result is `c`.
int predictor(int a, int b, int c)
{
    int const pa = std::abs(b - c);
    int const pb = std::abs(a - c);
    int const pc = std::abs(a + b - 2 * c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// `raw` filtered with `type` against `prior` (empty for a pass's first row),
// the filter byte first.
std::string filtered(std::string const& raw, std::string const& prior, int type, std::size_t step)
{
    std::string out(1, static_cast<char>(type));
    // Neighbours outside the row count as 0, which is what PNG prescribes for the first pixel's
    // left side. The cast to unsigned char keeps bytes above 127 from turning negative.
    auto const at = [](std::string const& row, std::size_t i, std::size_t back) {
        return i >= back && i - back < row.size() ? static_cast<unsigned char>(row[i - back]) : 0;
    };
    for (std::size_t i = 0; i < raw.size(); ++i) {
        int const x = static_cast<unsigned char>(raw[i]);
        int const a = at(raw, i, step);
        int const b = prior.empty() ? 0 : at(prior, i, 0);
        int const c = prior.empty() ? 0 : at(prior, i, step);
        // Neighbours are unfiltered bytes, as the decoder will have them restored when it undoes
        // the filter. The average is taken in int, so a + b cannot wrap at 256.
        int const predicted = type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2 : type == 4 ? predictor(a, b, c) : 0;
        // Differences are stored modulo 256: 3 after a left neighbour of 5 is -2, written as 254.
        out += static_cast<char>((x - predicted) & 0xFF);
    }
    return out;
}

// The filtered rows of the picture, pass after pass when interlaced; the
// filter type changes with every row.
std::string imageData(Samples const& samples, int depth, bool interlaced)
{
    struct Pass {
        std::uint32_t x0, y0, dx, dy;
    };
    // Start and step of the seven Adam7 passes, which together visit each pixel once: an 8x8 block
    // is split into 1, 1, 2, 4, 8, 16 and 32 pixels. Without interlacing a single pass takes every
    // pixel.
    std::vector<Pass> const passes = interlaced
        ? std::vector<Pass> { { 0, 0, 8, 8 }, { 4, 0, 8, 8 }, { 0, 4, 4, 8 }, { 2, 0, 4, 4 }, { 0, 2, 2, 4 }, { 1, 0, 2, 2 }, { 0, 1, 1, 2 } }
        : std::vector<Pass> { { 0, 0, 1, 1 } };
    // Distance in bytes to the matching byte of the pixel on the left: 8 for 16-bit RGBA, and 1
    // for packed depths, where the division gives 0.
    std::size_t const step = std::max(1, samples.channels * depth / 8);
    std::string out;
    int type = 0;
    for (Pass const& pass : passes) {
        std::vector<std::uint32_t> columns;
        for (std::uint32_t x = pass.x0; x < samples.width; x += pass.dx)
            columns.push_back(x);
        // A pass without columns must add nothing, not even filter bytes. In a picture one pixel
        // wide this drops the passes that start at x = 4, 2 and 1.
        if (columns.empty())
            continue;
        // Starts empty for each pass, since a pass is filtered as a picture of its own. `type`
        // carries on instead, so later passes can begin with a filter that refers to the absent
        // row above.
        std::string prior;
        for (std::uint32_t y = pass.y0; y < samples.height; y += pass.dy) {
            std::string const raw = packedRow(samples, y, columns, depth);
            out += filtered(raw, prior, type, step);
            type = (type + 1) % 5;
            prior = raw;
        }
    }
    return out;
}

std::string zlibOf(std::string const& raw)
{
    // compress2 takes the room available in `size` and leaves the bytes written there, hence the
    // resize afterwards.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<Bytef const*>(raw.data()), static_cast<uLong>(raw.size()), 6);
    out.resize(size);
    return out;
}

// A whole file, the image data split into chunks of at most `chunkBytes`.
std::string pngOf(std::string const& header, std::string const& extraChunks, std::string const& zlibStream, std::size_t chunkBytes)
{
    std::string out = pngSignature + pngChunk("IHDR", header) + extraChunks;
    // The cuts ignore row boundaries, so a decoder has to join the chunks before it can inflate
    // them. An empty stream yields no IDAT chunk.
    for (std::size_t offset = 0; offset < zlibStream.size(); offset += chunkBytes)
        out += pngChunk("IDAT", zlibStream.substr(offset, chunkBytes));
    return out + pngChunk("IEND", "");
}

struct Made {
    std::string png;
    Picture expected;
};

// Random samples of `kind`, its file, and the 8-bit picture it must decode to.
Made make(Kind const& kind, std::uint32_t width, std::uint32_t height, unsigned seed)
{
    std::mt19937 random(seed);
    int const channels = channelsOf(kind.colourType);
    unsigned const maximum = (1u << kind.depth) - 1;
    Samples samples { width, height, channels, std::vector<std::uint16_t>(std::size_t { width } * height * channels) };
    // Runs of repeated pixels as well as noise, so that the filters see both.
    for (std::size_t i = 0; i < samples.values.size(); ++i)
        samples.values[i] = i >= static_cast<std::size_t>(channels) && random() % 3 == 0 ? samples.values[i - channels]
                                                                                         : static_cast<std::uint16_t>(random() & maximum);

    std::string extra;
    // A palette of 200 colours when the depth allows it, some indices past
    // it, and the first 150 entries with their own transparency.
    std::vector<std::uint8_t> palette;
    std::vector<std::uint8_t> paletteAlpha;
    // One entry short of the full range at 2 and 4 bits, so that some indices have no colour: 3
    // entries for indices 0 to 3, 15 for 0 to 15. At 1 bit both entries exist; at 8 bits indices
    // 200 to 255 are past the end.
    std::size_t const paletteSize = std::min<std::size_t>(200, maximum + 1 - (maximum > 1 ? 1 : 0));
    if (kind.colourType == 3) {
        std::string plte;
        for (std::size_t i = 0; i < paletteSize * 3; ++i)
            palette.push_back(static_cast<std::uint8_t>(random()));
        plte.assign(palette.begin(), palette.end());
        extra += pngChunk("PLTE", plte);
        for (std::size_t i = 0; i < std::min<std::size_t>(150, paletteSize); ++i)
            paletteAlpha.push_back(static_cast<std::uint8_t>(random()));
        extra += pngChunk("tRNS", std::string(paletteAlpha.begin(), paletteAlpha.end()));
    }
    std::vector<std::uint16_t> key;
    if (kind.colourKey) {
        // Taken from the middle pixel, so at least one pixel matches the key and must come out
        // transparent.
        key.assign(samples.at(width / 2, height / 2), samples.at(width / 2, height / 2) + channels);
        std::string trns;
        for (std::uint16_t value : key)
            trns += std::string { static_cast<char>(value >> 8), static_cast<char>(value & 0xFF) };
        // Key values take two bytes each whatever the depth, high byte first.
        extra += pngChunk("tRNS", trns);
    }

    Picture expected;
    expected.width = width;
    expected.height = height;
    // A colour key makes even a grey picture RGBA in the expected result, so its grey value is
    // repeated for the three colours below.
    bool const colour = kind.colourType == 2 || kind.colourType == 3 || kind.colourType == 6 || kind.colourKey;
    expected.layout = colour ? Picture::Layout::Rgba : Picture::Layout::GreyAlpha;
    auto const eight = [&](unsigned value) {
        // 16 bits drop the low byte (0xABCD gives 0xAB), while packed depths stretch to the full
        // range: 2 of 3 gives 170. 255 is divisible by 1, 3 and 15, so nothing is rounded.
        return static_cast<std::uint8_t>(kind.depth == 16 ? value >> 8 : kind.depth == 8 ? value : value * 255 / maximum);
    };
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint16_t const* s = samples.at(x, y);
            std::vector<std::uint8_t> pixel;
            if (kind.colourType == 3) {
                // An index past the palette is expected as opaque black. Entries 150 to 199 have a
                // colour but no tRNS byte, and are opaque too.
                bool const known = s[0] < paletteSize;
                for (int c = 0; c < 3; ++c)
                    pixel.push_back(known ? palette[s[0] * 3u + c] : 0);
                pixel.push_back(s[0] < paletteAlpha.size() ? paletteAlpha[s[0]] : 255);
            } else {
                int const colours = channels == 2 || channels == 4 ? channels - 1 : channels;
                for (int c = 0; c < colours; ++c)
                    pixel.push_back(eight(s[c]));
                if (kind.colourKey && colours == 1)
                    pixel.insert(pixel.end(), { pixel[0], pixel[0] });
                // The key is matched against the raw samples, before they are reduced or stretched
                // to 8 bits, and all channels have to agree.
                bool const keyed = kind.colourKey && std::equal(key.begin(), key.end(), s);
                pixel.push_back(colours < channels ? eight(s[colours]) : keyed ? 0 : 255);
            }
            expected.pixels.insert(expected.pixels.end(), pixel.begin(), pixel.end());
        }
    }

    std::string const header = pngHeader(width, height, kind.depth, kind.colourType, kind.interlaced);
    return { pngOf(header, extra, zlibOf(imageData(samples, kind.depth, kind.interlaced)), 1000), std::move(expected) };
}

std::vector<Kind> const kinds = {
    { "grey 1-bit", 0, 1 },
    { "grey 2-bit", 0, 2 },
    { "grey 4-bit", 0, 4 },
    { "grey 8-bit", 0, 8 },
    { "grey 16-bit", 0, 16, false, false, false },
    { "grey 8-bit, colour key", 0, 8, false, true, false },
    { "grey 2-bit, colour key", 0, 2, false, true, false },
    { "grey + alpha 8-bit", 4, 8 },
    { "grey + alpha 16-bit", 4, 16, false, false, false },
    { "RGB 8-bit", 2, 8 },
    { "RGB 16-bit", 2, 16, false, false, false },
    { "RGB 8-bit, colour key", 2, 8, false, true, false },
    { "RGBA 8-bit", 6, 8 },
    { "RGBA 16-bit", 6, 16, false, false, false },
    { "palette 1-bit", 3, 1 },
    { "palette 2-bit", 3, 2 },
    { "palette 4-bit", 3, 4 },
    { "palette 8-bit", 3, 8 },
    { "grey 4-bit, interlaced", 0, 4, true, false, false },
    { "RGB 8-bit, interlaced", 2, 8, true, false, false },
    { "RGBA 8-bit, interlaced", 6, 8, true, false, false },
    { "palette 2-bit, interlaced", 3, 2, true, false, false },
};

// Size callback that asks for the picture's own size, so nothing is sampled away.
PictureSize asIs(PictureSize size)
{
    return size;
}

class PngDecoding : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no decoding is tried
    // without libvips.
    void SetUp() override { ASSERT_TRUE(ensureVipsStarted()); }
};

}

TEST_F(PngDecoding, EveryKindGivesTheValuesItHolds)
{
    // Odd sizes, so that packed rows end inside a byte; tall enough for
    // every filter type to follow every other.
    for (auto const& [width, height] : { std::pair<std::uint32_t, std::uint32_t> { 37, 23 }, { 300, 41 }, { 1, 9 } }) {
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            Kind const& kind = kinds[i];
            // Seeds depend on the kind and width alone, so a failing case can be repeated.
            auto const made = make(kind, width, height, static_cast<unsigned>(i * 7 + width));
            std::string const label = std::string(kind.name) + " " + std::to_string(width) + "x" + std::to_string(height);

            // Packed bytes rounded up, without the filter byte: 37 one-bit pixels need 5.
            std::size_t const rowBytes = (std::size_t { width } * channelsOf(kind.colourType) * kind.depth + 7) / 8;
            auto const fast = PngImageData::inflate(
                bytesOf(made.png), rowBytes, height, std::max(1, channelsOf(kind.colourType) * kind.depth / 8));
            // Kinds with `fastPath` off are not expected to fail here; the flag just says where
            // success is required.
            if (kind.fastPath)
                EXPECT_TRUE(fast) << label;

            auto const decoded = decodeSampledPicture(bytesOf(made.png), asIs, PictureBudget::process());
            ASSERT_TRUE(decoded) << label << ": " << decoded.error().message;
            Picture const picture = eightBitPicture(*decoded);
            EXPECT_EQ(picture.layout, made.expected.layout) << label;
            EXPECT_EQ(picture.pixels, made.expected.pixels) << label;

            // Sampled while decoding: the rows and columns of the whole picture.
            auto const half = [](PictureSize size) { return PictureSize { (size.width + 1) / 2, (size.height + 2) / 3 }; };
            // Both sizes are rounded up, so neither side reaches zero: 37x23 becomes 19x8 and 1x9
            // becomes 1x3. Each dot must equal one source pixel exactly, which averaging
            // neighbours would break.
            auto const sampled = decodeSampledPicture(bytesOf(made.png), half, PictureBudget::process());
            ASSERT_TRUE(sampled) << label << ": " << sampled.error().message;
            Picture const small = eightBitPicture(*sampled);
            std::size_t const channels = small.channels();
            for (std::uint32_t y = 0; y < small.height; ++y)
                for (std::uint32_t x = 0; x < small.width; ++x)
                    for (std::size_t c = 0; c < channels; ++c)
                        ASSERT_EQ(small.pixels[(std::size_t { y } * small.width + x) * channels + c],
                            made.expected
                                .pixels[(sampleIndex(y, height, small.height) * width + sampleIndex(x, width, small.width)) * channels + c])
                            << label << " sampled at " << x << "," << y;
        }
    }
}

TEST_F(PngDecoding, BrokenImageDataFailsAsItAlwaysHas)
{
    Kind const rgba { "RGBA 8-bit", 6, 8 };
    std::mt19937 random(5);
    Samples samples { 40, 30, 4, std::vector<std::uint16_t>(40 * 30 * 4) };
    for (auto& value : samples.values)
        value = static_cast<std::uint16_t>(random() & 0xFF);
    std::string const header = pngHeader(40, 30, 8, 6, false);
    std::string const rows = imageData(samples, 8, false);
    std::string const stream = zlibOf(rows);
    std::string const whole = pngOf(header, "", stream, 500);
    // The undamaged file has to decode first, so that the failures below can be put down to the
    // damage.
    ASSERT_TRUE(decodeSampledPicture(bytesOf(whole), asIs, PictureBudget::process())) << rgba.name;

    std::string badCrc = whole;
    // Offset 40 counts from the chunk type, so this flips a bit in data byte 36 while the stored
    // CRC stays as it was.
    badCrc[whole.find("IDAT") + 40] ^= 1;
    std::string corrupt = stream;
    // Changed before pngOf() computes the CRCs, so the chunks check out and the fault shows up in
    // inflating.
    corrupt[stream.size() / 2] ^= 0x55;
    std::string unknownFilter = rows;
    // Rows are 40 * 4 + 1 = 161 bytes with their filter byte, so this is the filter byte of the
    // eighth row; valid types end at 4.
    unknownFilter[static_cast<std::size_t>(40 * 4 + 1) * 7] = 5;
    struct Case {
        char const* name;
        std::string png;
        char const* message; // none when it decodes
    };
    // The last 12 bytes of `whole` are the empty IEND chunk, and losing them is tolerated.
    // Removing 161 * 3 bytes before compression leaves a complete zlib stream that is three rows
    // short.
    std::vector<Case> const cases = {
        { "cut inside the image data", whole.substr(0, whole.size() - 300), "PNG: end of stream" },
        { "cut after the image data", whole.substr(0, whole.size() - 12), "" },
        { "an IDAT chunk failing its CRC", badCrc, "PNG: invalid chunk checksum" },
        { "corrupt deflate data", pngOf(header, "", corrupt, 500), "PNG: IDAT stream error" },
        { "rows missing at the end", pngOf(header, "", zlibOf(rows.substr(0, rows.size() - 161 * 3)), 500), "PNG: IDAT stream too short" },
        { "a row of an unknown filter type", pngOf(header, "", zlibOf(unknownFilter), 500), "PNG: invalid scanline filter" },
        { "an empty IDAT chunk, then another chunk before the image data",
            pngSignature + pngChunk("IHDR", header) + pngChunk("IDAT", "") + pngChunk("tEXt", std::string("a\0b", 3))
                + pngChunk("IDAT", stream) + pngChunk("IEND", ""),
            "PNG: IDAT stream too short" },
        { "no image data", pngSignature + pngChunk("IHDR", header) + pngChunk("IEND", ""), "PNG: non-recoverable state" },
    };
    for (auto const& c : cases) {
        auto const decoded = decodeSampledPicture(bytesOf(c.png), asIs, PictureBudget::process());
        // Success is turned into an empty message, so one comparison catches a wrong error, an
        // unexpected failure and an unexpected success.
        EXPECT_EQ(decoded ? "" : decoded.error().message, c.message) << c.name;
    }
}
