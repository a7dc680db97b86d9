// Pictures whose headers claim far more pixels than their bytes can hold are
// refused from the headers, quickly and without memory to speak of, with the
// source's decoding message; real pictures of every kind keep decoding.

#include "TicketImageSource.h"

#include "PictureHeaders.h"
#include "VipsStartup.h"

#include "Base64Text.h"
#include "DeflatedPng.h"
#include "HostilePictures.h"
#include "PeakGrowth.h"
#include "VipsPictures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

using namespace pexolin;
using pexolin::test::encodeBase64;
using pexolin::test::peakGrowth;
using pexolin::test::save;
using vips::VImage;

namespace {

std::span<std::uint8_t const> bytesOf(std::string const& text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

std::string messageOf(std::expected<ResolvedImage, Failure> const& result)
{
    return result ? std::string("(resolved)") : result.error().message;
}

class HostilePicture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ensureVipsStarted()); }
};

}

TEST_F(HostilePicture, HeadersAreReadAsDecodersReadThem)
{
    auto const pictures = test::hostilePictures();
    auto const find = [&](std::string_view name) {
        for (auto const& picture : pictures)
            if (name == picture.name)
                return bytesOf(picture.bytes);
        ADD_FAILURE() << name;
        return std::span<std::uint8_t const>();
    };
    struct Case {
        char const* name;
        PictureFormat format;
        std::uint64_t pixels;
    };
    Case const cases[] = {
        { "gif-frame-outside-screen", PictureFormat::Gif, 11565ull * 11326 },
        { "gif-frame-at-far-corner", PictureFormat::Gif, 65535ull * 65535 },
        { "webp-frame-outside-canvas", PictureFormat::WebP, 16001ull * 16001 },
        { "ico-embedded-png-30000x30000", PictureFormat::Ico, 30000ull * 30000 },
        { "ico-embedded-bitmap-40000x40000", PictureFormat::Ico, 40000ull * 80000 },
        { "tiff-big-endian-65535x65535", PictureFormat::Tiff, 65535ull * 65535 },
        { "tiff-16x16-in-a-tile-of-8192x8192", PictureFormat::Tiff, 8192ull * 8192 },
        { "tiff-slong-60000x60000", PictureFormat::Tiff, 60000ull * 60000 },
        { "tiff-long8-at-an-offset-60000x60000", PictureFormat::Tiff, 60000ull * 60000 },
        { "tiff-sshort-30000x30000", PictureFormat::Tiff, 30000ull * 30000 },
        { "jpeg-progressive-65500x65500", PictureFormat::Jpeg, 65500ull * 65500 },
    };
    for (auto const& c : cases) {
        auto const bytes = find(c.name);
        EXPECT_EQ(recognisePictureFormat(bytes), c.format) << c.name;
        EXPECT_EQ(declaredPixels(c.format, bytes), c.pixels) << c.name;
    }
    EXPECT_EQ(find("gif-frame-outside-screen").size(), 51u);

    // The bound: floors for small pictures, decoded bytes and rows per byte.
    EXPECT_EQ(CostBound::decodedBytes(51), CostBound::minimumBytes);
    EXPECT_EQ(CostBound::decodedBytes(100'000), 103'200'000u);
    EXPECT_EQ(CostBound::rows(15), CostBound::minimumRows);
    EXPECT_EQ(CostBound::rows(100'000), 103'200'000u);
    struct Bound {
        char const* name;
        std::size_t bytes;
        PictureCost cost;
        bool within;
    };
    Bound const bounds[] = {
        { "1-bit pixels at 8256 a byte", 100'000, { 825'600'000, 1, 1000 }, true },
        { "1-bit pixels past 8256 a byte", 100'000, { 825'600'008, 1, 1000 }, false },
        { "RGBA pixels at 258 a byte", 100'000, { 25'800'000, 32, 1000 }, true },
        { "RGBA pixels past 258 a byte", 100'000, { 25'800'001, 32, 1000 }, false },
        { "deep pixels of a tiny picture, within the pixel floor", 51, { 1u << 20, 64, 1024 }, true },
        { "8-bit pixels of a tiny picture, within the byte floor", 51, { 2u << 20, 8, 1024 }, true },
        { "8-bit pixels of a tiny picture, past both floors", 51, { (2u << 20) + 1, 8, 1024 }, false },
        { "rows within their floor", 10, { 16384, 8, 16384 }, true },
        { "rows past their floor", 10, { 16385, 8, 16385 }, false },
        { "rows at 1032 a byte", 100, { 103'200, 1, 103'200 }, true },
        { "pixels past the maximum", 64u << 20, { (1u << 30) + 1, 1, 1 }, false },
    };
    for (auto const& b : bounds) {
        auto const checked = checkCost(b.bytes, b.cost);
        EXPECT_EQ(checked.has_value(), b.within) << b.name;
        if (!checked) {
            EXPECT_NE(checked.error().message.find("bytes can describe"), std::string::npos) << checked.error().message;
        }
    }
}

TEST_F(HostilePicture, EachFailsQuicklyWithTheDecodingMessage)
{
    for (auto const& picture : test::hostilePictures()) {
        SCOPED_TRACE(picture.name);
        ASSERT_LT(picture.bytes.size(), 1024u);
        auto const start = std::chrono::steady_clock::now();
        std::size_t const growth = peakGrowth([&] {
            auto const decoded = decodeTicketPicture(bytesOf(picture.bytes));
            ASSERT_FALSE(decoded);
            EXPECT_NE(decoded.error().message.find("bytes can describe"), std::string::npos) << decoded.error().message;

            EXPECT_EQ(messageOf(resolveTicketImage(Image { std::nullopt, encodeBase64(picture.bytes) }, 0, {})),
                "Failed to load image from base64 data - content may not be a valid image");
            auto const downloaded = [&](std::string const&, HttpHeaders const&) -> std::expected<FetchedResponse, FetchError> {
                return FetchedResponse { 200, {}, picture.bytes, false };
            };
            EXPECT_EQ(messageOf(resolveTicketImage(Image { "http://127.0.0.1/logo", std::nullopt }, 0, downloaded)), "Failed to load image");
        });
        // Generous bounds: this asserts that nothing is decoded, not how fast
        // the refusal is (the benchmark measures that).
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_LT(growth, 64u << 20);
        EXPECT_EQ(PictureBudget::process().inUse(), 0u);
    }
}

TEST_F(HostilePicture, GifsDecodeToThePixelsOfLibvipsLoader)
{
    std::mt19937 random(35);
    auto const noise = [&](int width, int height, int bands) {
        std::size_t const size = static_cast<std::size_t>(width) * height * bands;
        auto* values = static_cast<std::uint8_t*>(g_malloc(size));
        for (std::size_t i = 0; i < size; ++i)
            values[i] = static_cast<std::uint8_t>(random());
        return VImage::new_from_memory_steal(values, size, width, height, bands, VIPS_FORMAT_UCHAR)
            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    };
    // Half of it transparent: alpha 0 left, 255 right.
    VImage const halfClear = noise(40, 30, 3).bandjoin((VImage::xyz(40, 30)[0] >= 20).cast(VIPS_FORMAT_UCHAR));
    struct Case {
        char const* name;
        std::string bytes;
        std::size_t rowsCompared { 0 }; // all when 0
    };
    std::vector<Case> cases = {
        { "noise", save(noise(161, 40, 3), ".gif") },
        { "noise, interlaced", save(noise(97, 33, 3), ".gif[interlace]") },
        { "transparent half", save(halfClear, ".gif") },
        { "tall ramp", save(VImage::xyz(16, 3000)[1].cast(VIPS_FORMAT_UCHAR), ".gif") },
        { "frame inside its screen", test::hostile::gif(64, 32, 40, 20, 1, 1) },
    };
    // Cut in the middle of its data: it still prints, the rows it holds as
    // libvips shows them (the rest may differ: libvips keeps a row's first
    // pixels, our reader drops a row it cannot finish).
    cases.push_back({ "cut", cases[0].bytes.substr(0, cases[0].bytes.size() / 2), 10 });
    auto const asIs = [](PictureSize size) { return size; };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const ours = decodeSampledPicture(bytesOf(c.bytes), asIs, PictureBudget::process());
        ASSERT_TRUE(ours) << ours.error().message;
        VImage theirs = VImage::new_from_buffer(c.bytes.data(), c.bytes.size(), "");
        // Opaque GIFs come as RGB from libvips, as RGBA from our reader.
        if (theirs.bands() == 3)
            theirs = theirs.bandjoin_const({ 255 });
        ASSERT_EQ(ours->bands, theirs.bands());
        ASSERT_EQ(ours->width, static_cast<std::uint32_t>(theirs.width()));
        ASSERT_EQ(ours->height, static_cast<std::uint32_t>(theirs.height()));
        std::size_t size = 0;
        void* pixels = theirs.write_to_memory(&size);
        std::size_t const compared = c.rowsCompared == 0 ? size : c.rowsCompared * ours->width * 4;
        std::vector<std::uint8_t> const expected(static_cast<std::uint8_t*>(pixels), static_cast<std::uint8_t*>(pixels) + compared);
        g_free(pixels);
        EXPECT_EQ(std::vector<std::uint8_t>(ours->samples.begin(), ours->samples.begin() + static_cast<std::ptrdiff_t>(compared)), expected);
    }
}

TEST_F(HostilePicture, ATileLargerThanThePictureIsCountedWhole)
{
    // 16 × 16 in one deflated tile of 2048 × 2048: 4 MiB from 4 KB, within the
    // bound, and the decoder inflates all of it before the first row.
    std::string const tile = test::deflatedRows(2048, 2048, [](std::uint32_t, std::string&) {});
    std::string const tiff = test::hostile::tiffOf({ { 256, 3, 16 }, { 257, 3, 16 }, { 258, 3, 8 }, { 259, 3, 8 }, { 262, 3, 1 },
                                                       { 322, 3, 2048 }, { 323, 3, 2048 }, { 324, 4, 0 }, { 325, 4, tile.size() } },
        tile);
    auto const asIs = [](PictureSize size) { return size; };
    PictureBudget twoMegabytes(2u << 20, 1, std::chrono::milliseconds(0));
    auto const refused = decodeSampledPicture(bytesOf(tiff), asIs, twoMegabytes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "other pictures held the decoding memory for too long");
    PictureBudget eightMegabytes(8u << 20, 1, std::chrono::milliseconds(0));
    auto const decoded = decodeSampledPicture(bytesOf(tiff), asIs, eightMegabytes);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->width, 16u);
    EXPECT_EQ(eightMegabytes.inUse(), 0u);
}

TEST_F(HostilePicture, RealPicturesKeepDecoding)
{
    std::mt19937 random(21);
    auto const photo = [&](int width, int height) {
        std::size_t const size = static_cast<std::size_t>(width) * height * 3;
        auto* values = static_cast<std::uint8_t*>(g_malloc(size));
        for (std::size_t i = 0; i < size; ++i)
            values[i] = static_cast<std::uint8_t>((i / 3 % width + i / 3 / width) / 8 + random() % 16);
        return VImage::new_from_memory_steal(values, size, width, height, 3, VIPS_FORMAT_UCHAR)
            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    };
    auto const flat = [](int width, int height, std::vector<double> pixel) {
        return VImage::black(width, height, VImage::option()->set("bands", static_cast<int>(pixel.size())))
            .new_from_image(pixel)
            .cast(VIPS_FORMAT_UCHAR)
            .copy(VImage::option()->set("interpretation", pixel.size() <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
    };
    struct Case {
        char const* name;
        std::string bytes;
        std::uint32_t width;
    };
    Case const cases[] = {
        { "photo PNG 1000x1000", save(photo(1000, 1000), ".png"), 144 },
        { "photo JPEG 3000x2000", save(photo(3000, 2000), ".jpg"), 144 },
        { "logo PNG 576x200, one colour", save(flat(576, 200, { 0, 0, 0, 255 }), ".png"), 144 },
        { "logo GIF 576x200, one colour", save(flat(576, 200, { 20, 20, 20 }), ".gif"), 144 },
        { "white PNG 1024x1024 at 1 bit", save(flat(1024, 1024, { 255 }), ".png[bitdepth=1]"), 144 },
        { "white RGBA PNG 4000x4000", save(flat(4000, 4000, { 255, 255, 255, 255 }), ".png"), 144 },
        { "logo WebP 576x200", save(photo(576, 200), ".webp"), 144 },
        { "logo TIFF 576x200", save(photo(576, 200), ".tif"), 144 },
        { "logo TIFF 576x200 in tiles", save(photo(576, 200), ".tif[tile,compression=deflate]"), 144 },
        // A blank A4 page faxed at 300 dpi: 1 bit a pixel, Group 4.
        { "fax page G4 2480x3508", save(flat(2480, 3508, { 255 }) > 128, ".tif[compression=ccittfax4,bitdepth=1]"), 102 },
        // Decoded straight to its printed size.
        { "WebP 4000x4000 one colour, lossless", save(flat(4000, 4000, { 0, 0, 0 }), ".webp[lossless]"), 144 },
        // A strip as narrow as it is tall: printed as it is, one dot a pixel.
        { "GIF 16x16383 ramp", save(VImage::xyz(16, 16383)[1].cast(VIPS_FORMAT_UCHAR), ".gif"), 16 },
        // The frame placed inside its screen: the canvas is the screen.
        { "GIF frame inside its screen", test::hostile::gif(64, 32, 40, 20, 1, 1), 64 },
    };
    for (auto const& c : cases) {
        auto const decoded = decodeTicketPicture(bytesOf(c.bytes));
        ASSERT_TRUE(decoded) << c.name << " (" << c.bytes.size() << " bytes): " << decoded.error().message;
        EXPECT_EQ(decoded->width, c.width) << c.name;
    }

    // What the bound costs, as the README says: GIF is decoded onto a canvas
    // of its whole size, so a large GIF of one colour, which stores more
    // pixels a byte than deflate, is refused (4000 × 4000 would be 64 MB).
    std::string const flatGif = save(flat(4000, 4000, { 0, 0, 0 }), ".gif");
    auto const decoded = decodeTicketPicture(bytesOf(flatGif));
    ASSERT_FALSE(decoded) << flatGif.size() << " bytes";
    EXPECT_NE(decoded.error().message.find("bytes can describe"), std::string::npos) << decoded.error().message;
}
