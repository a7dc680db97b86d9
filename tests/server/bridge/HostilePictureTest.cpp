// Pictures whose headers claim far more pixels than their bytes can hold are
// refused from the headers, quickly and without memory to speak of, with the
// source's decoding message; real pictures of every kind keep decoding.

#include "TicketImageSource.h"

#include "PictureHeaders.h"
#include "VipsStartup.h"

#include "Base64Text.h"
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
        { "jpeg-progressive-65500x65500", PictureFormat::Jpeg, 65500ull * 65500 },
    };
    for (auto const& c : cases) {
        auto const bytes = find(c.name);
        EXPECT_EQ(recognisePictureFormat(bytes), c.format) << c.name;
        EXPECT_EQ(declaredPixels(c.format, bytes), c.pixels) << c.name;
    }
    EXPECT_EQ(find("gif-frame-outside-screen").size(), 51u);

    // The bound: a floor for small pictures, PNG counted at its own depth.
    EXPECT_EQ(PixelBound::pixels(51), PixelBound::minimumPixels);
    EXPECT_EQ(PixelBound::pixels(100'000), 103'200'000u);
    EXPECT_EQ(PixelBound::pixels(100'000, 1), 825'600'000u);
    EXPECT_EQ(PixelBound::pixels(100'000, 32), 25'800'000u);
    EXPECT_EQ(PixelBound::pixels(64u << 20), PixelBound::maximumPixels);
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
            EXPECT_NE(decoded.error().find("bytes can describe"), std::string::npos) << decoded.error();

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
        // The frame placed inside its screen: the canvas is the screen.
        { "GIF frame inside its screen", test::hostile::gif(64, 32, 40, 20, 1, 1), 64 },
    };
    for (auto const& c : cases) {
        auto const decoded = decodeTicketPicture(bytesOf(c.bytes));
        ASSERT_TRUE(decoded) << c.name << " (" << c.bytes.size() << " bytes): " << decoded.error();
        EXPECT_EQ(decoded->width, c.width) << c.name;
    }

    // What the bound costs, as the README says: formats that store one colour
    // better than deflate can lose large single-colour pictures.
    for (char const* suffix : { ".gif", ".webp[lossless]" }) {
        std::string const bytes = save(flat(2000, 2000, { 0, 0, 0 }), suffix);
        auto const decoded = decodeTicketPicture(bytesOf(bytes));
        ASSERT_FALSE(decoded) << suffix << " (" << bytes.size() << " bytes)";
        EXPECT_NE(decoded.error().find("bytes can describe"), std::string::npos) << decoded.error();
    }
}
