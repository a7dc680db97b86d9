#include "PictureDecoder.h"

#include "ByteVector.h"
#include "HostilePictures.h"
#include "PngFile.h"
#include "WebpFiles.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

using namespace pexolin;
using namespace std::chrono_literals;

// WIC under Wine decodes what the bridge is sent. The fixtures are written
// here byte by byte, so the expected pixels are known without another decoder.

namespace {

using pexolin::ByteVector;

constexpr std::uint32_t width = 3;
constexpr std::uint32_t height = 2;
// Top row red, green, blue; bottom row white, black, half grey; the alpha
// values are used where the format carries alpha.
constexpr std::array<std::array<std::uint8_t, 4>, width * height> pixels { {
    { 0xFF, 0x00, 0x00, 0xFF },
    { 0x00, 0xFF, 0x00, 0x80 },
    { 0x00, 0x00, 0xFF, 0x00 },
    { 0xFF, 0xFF, 0xFF, 0xFF },
    { 0x00, 0x00, 0x00, 0xFF },
    { 0x80, 0x80, 0x80, 0x40 },
} };

ByteVector expectedRgba(bool withAlpha)
{
    ByteVector rgba;
    for (auto const& p : pixels)
        rgba.insert(rgba.end(), { p[0], p[1], p[2], withAlpha ? p[3] : std::uint8_t(0xFF) });
    return rgba;
}

void put16(ByteVector& out, std::uint32_t v)
{
    for (int shift : { 0, 8 })
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put32(ByteVector& out, std::uint32_t v)
{
    for (int shift : { 0, 8, 16, 24 })
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

ByteVector firstBytes(ByteVector const& bytes, std::size_t count)
{
    return ByteVector(bytes.begin(), bytes.begin() + count);
}

// 24-bit, bottom row first, rows padded to four bytes, blue green red.
ByteVector bmp()
{
    std::uint32_t const rowBytes = (width * 3 + 3) / 4 * 4;
    ByteVector out { 'B', 'M' };
    put32(out, 54 + rowBytes * height);
    put32(out, 0);
    put32(out, 54);
    put32(out, 40); // BITMAPINFOHEADER
    put32(out, width);
    put32(out, height);
    put16(out, 1);
    put16(out, 24);
    put32(out, 0); // no compression
    put32(out, rowBytes * height);
    put32(out, 2835);
    put32(out, 2835);
    put32(out, 0);
    put32(out, 0);
    for (std::uint32_t y = height; y-- > 0;) {
        for (std::uint32_t x = 0; x < width; ++x) {
            auto const& p = pixels[y * width + x];
            out.insert(out.end(), { p[2], p[1], p[0] });
        }
        out.resize(out.size() + rowBytes - width * 3);
    }
    return out;
}

// Little-endian, uncompressed RGB in one strip.
ByteVector tiff()
{
    ByteVector out { 'I', 'I', 42, 0 };
    put32(out, 8);
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    std::uint32_t const entries = 10;
    std::uint32_t const bitsAt = 8 + 2 + entries * 12 + 4;
    std::uint32_t const stripAt = bitsAt + 6;
    Entry const ifd[entries] = {
        { 256, 4, 1, width }, { 257, 4, 1, height }, { 258, 3, 3, bitsAt }, // 8, 8, 8
        { 259, 3, 1, 1 },                                                   // no compression
        { 262, 3, 1, 2 },                                                   // RGB
        { 273, 4, 1, stripAt }, { 277, 3, 1, 3 }, { 278, 4, 1, height }, { 279, 4, 1, width * height * 3 }, { 284, 3, 1, 1 }, // chunky
    };
    put16(out, entries);
    for (auto const& e : ifd) {
        put16(out, e.tag);
        put16(out, e.type);
        put32(out, e.count);
        put32(out, e.value);
    }
    put32(out, 0);
    for (int i = 0; i < 3; ++i)
        put16(out, 8);
    for (auto const& p : pixels)
        out.insert(out.end(), { p[0], p[1], p[2] });
    return out;
}

// 8-bit RGBA; the image data in one stored (uncompressed) deflate block.
ByteVector png()
{
    std::string raw;
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back(0); // filter: none
        for (std::uint32_t x = 0; x < width; ++x)
            raw.append(pixels[y * width + x].begin(), pixels[y * width + x].end());
    }
    std::string const file = test::pngFile(test::pngHeader(width, height, 8, 6, false), test::storedZlib(raw));
    return ByteVector(file.begin(), file.end());
}

// One icon whose image is the PNG above, as Windows' own icons carry large images.
ByteVector ico()
{
    ByteVector const image = png();
    ByteVector out;
    put16(out, 0);
    put16(out, 1); // icon
    put16(out, 1); // one image
    out.insert(out.end(), { std::uint8_t(width), std::uint8_t(height), 0, 0 });
    put16(out, 1);
    put16(out, 32);
    put32(out, static_cast<std::uint32_t>(image.size()));
    put32(out, 22);
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

std::expected<SampledPicture, Failure> decode(ByteVector const& bytes)
{
    PictureBudget budget(64 * 1024 * 1024, 1, 1s);
    return decodeSampledPicture(
        bytes, [](PictureSize source) { return source; }, budget);
}

}

TEST(PictureDecoderWindows, DecodesEachFormatToTheSamePixels)
{
    struct Case {
        char const* name;
        ByteVector bytes;
        bool alpha;
    } const cases[] = {
        { "BMP", bmp(), false },
        { "TIFF", tiff(), false },
        { "PNG", png(), true },
        { "ICO", ico(), true },
    };
    for (auto const& c : cases) {
        auto picture = decode(c.bytes);
        ASSERT_TRUE(picture) << c.name << ": " << picture.error().message;
        EXPECT_EQ(picture->source, (PictureSize { width, height })) << c.name;
        ASSERT_EQ(picture->width, width) << c.name;
        ASSERT_EQ(picture->height, height) << c.name;
        ASSERT_EQ(picture->bands, 4) << c.name;
        EXPECT_EQ(picture->samples, expectedRgba(c.alpha)) << c.name;
    }
}

TEST(PictureDecoderWindows, BrokenPicturesFailWithTheirFormatsName)
{
    struct Case {
        char const* name;
        ByteVector bytes;
        std::string prefix;
    } const cases[] = {
        { "PNG cut after its header", firstBytes(png(), 33), "PNG: " },
        { "BMP whose pixels are missing", firstBytes(bmp(), 54), "BMP: " },
        { "TIFF whose directory points nowhere",
            [] {
                auto t = tiff();
                t[4] = 0xF0;
                return t;
            }(),
            "TIFF: " },
        { "WebP cut short (the bundled libwebp, not WIC)",
            [] {
                std::string const file = test::losslessWebp(2, 2, { { 1, 2, 3, 255 }, { 1, 2, 3, 255 }, { 4, 5, 6, 255 }, { 4, 5, 6, 255 } });
                return ByteVector(file.begin(), file.end() - 2);
            }(),
            "WebP: " },
    };
    for (auto const& c : cases) {
        auto picture = decode(c.bytes);
        ASSERT_FALSE(picture) << c.name;
        EXPECT_EQ(picture.error().message.rfind(c.prefix, 0), 0u) << c.name << ": " << picture.error().message;
    }
}

// The same bound as on Linux, from the headers, before WIC makes a decoder:
// some of its decoders read the whole picture when they are initialised.
TEST(PictureDecoderWindows, PicturesClaimingMorePixelsThanTheirBytesAreRefused)
{
    for (auto const& hostile : test::hostilePictures()) {
        ByteVector const bytes(hostile.bytes.begin(), hostile.bytes.end());
        auto picture = decode(bytes);
        ASSERT_FALSE(picture) << hostile.name;
        EXPECT_NE(picture.error().message.find("bytes can describe"), std::string::npos) << hostile.name << ": " << picture.error().message;
    }
}
