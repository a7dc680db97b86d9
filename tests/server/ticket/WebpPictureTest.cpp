#include "PictureDecoder.h"

#include "WebpFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using namespace pexolin;
using namespace std::chrono_literals;
using test::Rgba;

// Built on Linux (libvips) and on Windows (the bundled libwebp) alike: the
// same WebP bytes must give the same pixels, so a WebP prints the same dots on
// every till.

namespace {

constexpr Rgba red { 0xFF, 0x00, 0x00, 0xFF };
constexpr Rgba green { 0x00, 0xFF, 0x00, 0xFF };
constexpr Rgba blue { 0x00, 0x00, 0xFF, 0xFF };
constexpr Rgba white { 0xFF, 0xFF, 0xFF, 0xFF };
constexpr Rgba black { 0x00, 0x00, 0x00, 0xFF };
constexpr Rgba clear { 0x00, 0x00, 0x00, 0x00 };

// Top row red, green, blue; bottom row white, black, transparent.
std::vector<Rgba> const picture { red, green, blue, white, black, clear };
std::vector<Rgba> const opaquePicture { red, green, blue, white, black, black };

struct Decoded {
    PictureSize size;
    std::vector<Rgba> pixels;
};

std::expected<Decoded, Failure> decode(std::string const& file)
{
    PictureBudget budget(64 * 1024 * 1024, 1, 1s);
    std::span const bytes(reinterpret_cast<std::uint8_t const*>(file.data()), file.size());
    auto sampled = decodeSampledPicture(
        bytes, [](PictureSize source) { return source; }, budget);
    if (!sampled)
        return std::unexpected(std::move(sampled.error()));
    Picture const eight = eightBitPicture(*sampled);
    Decoded decoded { sampled->source, {} };
    for (std::uint32_t y = 0; y < eight.height; ++y) {
        for (std::uint32_t x = 0; x < eight.width; ++x) {
            auto const* p = eight.pixel(x, y);
            decoded.pixels.push_back(
                eight.layout == Picture::Layout::Rgba ? Rgba { p[0], p[1], p[2], p[3] } : Rgba { p[0], p[0], p[0], p[1] });
        }
    }
    return decoded;
}

}

TEST(WebpPicture, DecodesToTheSamePixelsOnEveryPlatform)
{
    std::vector<Rgba> const allWhite(5 * 3, white);
    // The first frame on its canvas: two columns and a row of canvas left transparent.
    std::vector<Rgba> const firstFrameOnCanvas {
        clear, clear, red, green, blue,    //
        clear, clear, white, black, clear, //
        clear, clear, clear, clear, clear, //
    };
    struct Case {
        char const* name;
        std::string file;
        PictureSize size;
        std::vector<Rgba> pixels;
    } const cases[] = {
        { "lossless with alpha", test::losslessWebp(3, 2, picture), { 3, 2 }, picture },
        { "lossless without alpha", test::losslessWebp(3, 2, opaquePicture), { 3, 2 }, opaquePicture },
        { "animation: its first frame", test::animatedWebp(5, 3, { { 2, 0, 3, 2, picture }, { 0, 0, 5, 3, allWhite } }), { 5, 3 },
            firstFrameOnCanvas },
    };
    for (auto const& c : cases) {
        auto decoded = decode(c.file);
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message;
        EXPECT_EQ(decoded->size, c.size) << c.name;
        EXPECT_EQ(decoded->pixels, c.pixels) << c.name;
    }
}
