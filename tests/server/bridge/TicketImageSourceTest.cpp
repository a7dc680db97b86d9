#include "TicketImageSource.h"

#include "Base64.h"
#include "VipsStartup.h"

#include "../../support/FakeImageServer.h"
#include "../../support/Base64Text.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>

using namespace pexolin;
using pexolin::test::FakeImageServer;
using vips::VImage;

using pexolin::testing::encodeBase64;

namespace {

class TicketImageSource : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ensureVipsStarted()); }
};


// A picture of one grey value everywhere (8-bit, optionally with alpha).
VImage flat(int width, int height, std::vector<double> pixel)
{
    auto image = VImage::black(width, height, VImage::option()->set("bands", static_cast<int>(pixel.size()))).new_from_image(pixel).cast(VIPS_FORMAT_UCHAR);
    auto interpretation = pixel.size() <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    return image.copy(VImage::option()->set("interpretation", interpretation));
}

std::string save(VImage const& image, char const* suffix)
{
    void* data = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(suffix, &data, &size);
    std::string bytes(static_cast<char const*>(data), size);
    g_free(data);
    return bytes;
}

std::vector<std::uint8_t> pixels(VImage const& image)
{
    std::size_t size = 0;
    void* data = image.write_to_memory(&size);
    std::vector<std::uint8_t> bytes(static_cast<std::uint8_t const*>(data), static_cast<std::uint8_t const*>(data) + size);
    g_free(data);
    return bytes;
}

ImageDownloader const noDownloads = [](std::string const&) -> std::expected<std::string, FetchError> {
    ADD_FAILURE() << "no download expected";
    return std::unexpected(FetchError { FetchError::Stage::Send, "" });
};

ImageDownloader realDownloads(FetchLimits limits = {})
{
    return [limits](std::string const& url) { return httpGet(url, limits); };
}

std::string messageOf(std::expected<ResolvedImage, Failure> const& result)
{
    return result ? std::string("(resolved)") : result.error().message;
}

}

TEST(Base64, StrictDecoding)
{
    struct Case {
        std::string_view text;
        std::optional<std::string> bytes;
    };
    Case const cases[] = {
        { "", std::string() },
        { "TWFu", std::string("Man") },
        { "TWE=", std::string("Ma") },
        { "TQ==", std::string("M") },
        { "+/+/", std::string("\xfb\xff\xbf") },
        { "TWE", std::nullopt },         // padding missing
        { "TQ=", std::nullopt },         // padding short
        { "TQ===", std::nullopt },       // padding too long
        { "TR==", std::nullopt },        // unused bits set
        { "TWF=", std::nullopt },        // unused bits set
        { "TW\nFu", std::nullopt },      // line break
        { "TW Fu", std::nullopt },       // blank
        { "-_-_", std::nullopt },        // URL-safe alphabet
        { "TQ==TWFu", std::nullopt },    // padding in the middle
        { "T=Fu", std::nullopt },
        { "====", std::nullopt },
    };
    for (auto const& c : cases) {
        auto decoded = decodeBase64(c.text);
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
        if (decoded) {
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
        }
    }
}

TEST_F(TicketImageSource, Base64SourcesGiveTheSamePicture)
{
    VImage picture = flat(4, 3, { 30 }).insert(flat(2, 3, { 200 }), 2, 0);
    std::string payload = encodeBase64(save(picture, ".png"));

    std::vector<std::uint8_t> first;
    for (std::string text : { "data:image/png;base64," + payload, payload, "\"\"" + payload + "\"", "data:image/whatever," + payload }) {
        auto resolved = resolveTicketImage(Image { std::nullopt, text }, 7, noDownloads);
        ASSERT_TRUE(resolved) << resolved.error().message;
        EXPECT_EQ(resolved->key, "base64_image_7");
        EXPECT_EQ(resolved->picture.bands(), 4);
        EXPECT_EQ(resolved->picture.format(), VIPS_FORMAT_UCHAR);
        auto bytes = pixels(resolved->picture);
        if (first.empty())
            first = bytes;
        EXPECT_EQ(bytes, first);
    }
    // Dark grey prints black, light grey white; everything opaque.
    ASSERT_EQ(first.size(), 4u * 3 * 4);
    EXPECT_EQ((std::vector<std::uint8_t>(first.begin(), first.begin() + 4)), (std::vector<std::uint8_t> { 0, 0, 0, 255 }));
    EXPECT_EQ((std::vector<std::uint8_t>(first.begin() + 8, first.begin() + 12)), (std::vector<std::uint8_t> { 255, 255, 255, 255 }));
}

TEST_F(TicketImageSource, Base64ThresholdFollowsBrightnessAndContrast)
{
    struct Case {
        std::vector<double> pixel;
        std::uint8_t printed;
    };
    Case const cases[] = {
        { { 128 }, 255 },          // 128 + 50 = 178, contrast → 206: white
        { { 50 }, 0 },             // 100 → 84: black
        { { 78 }, 0 },             // the lightest grey that still prints
        { { 79 }, 255 },
        { { 0, 0 }, 0 },           // a transparent pixel is judged by its colour alone
        { { 255, 0, 0 }, 0 },      // pure red is dark: grey 54
        { { 0, 255, 0 }, 255 },    // pure green is light: grey 182
    };
    for (auto const& c : cases) {
        auto resolved = resolveTicketImage(Image { std::nullopt, encodeBase64(save(flat(2, 2, c.pixel), ".png")) }, 0, noDownloads);
        ASSERT_TRUE(resolved) << resolved.error().message;
        auto bytes = pixels(resolved->picture);
        EXPECT_EQ(bytes[0], c.printed) << c.pixel[0];
        EXPECT_EQ(bytes[3], 255);
    }

    // 16-bit pictures use the same weights on their own scale.
    auto deep = flat(2, 2, { 128 }).cast(VIPS_FORMAT_USHORT).linear(257.0, 0.0).cast(VIPS_FORMAT_USHORT).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
    auto resolved = resolveTicketImage(Image { std::nullopt, encodeBase64(save(deep, ".png")) }, 0, noDownloads);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(pixels(resolved->picture)[0], 255);
}

TEST_F(TicketImageSource, Base64Failures)
{
    std::string const png = encodeBase64(save(flat(2, 2, { 0 }), ".png"));
    struct Case {
        std::optional<std::string> base64;
        std::string message;
    };
    std::vector<Case> const cases = {
        { std::nullopt, "Image element must have either url or base64_data" },
        { "data:text/plain;base64," + png, "Data URL does not contain an image. MIME type: data:text/plain;base64" },
        { "Data:image/png;base64," + png, "Data URL does not contain an image. MIME type: Data:image/png;base64" },
        { "data:image/png;base64," + png + ",x", "Invalid data URL format" },
        { png.substr(0, 8) + "\n" + png.substr(8), "Failed to decode base64 data" },
        { png.substr(0, png.find('=')), "Failed to decode base64 data" },
        { "", "Failed to load image from base64 data - content may not be a valid image" },
        { encodeBase64("<html>not a picture</html>"), "Failed to load image from base64 data - content may not be a valid image" },
    };
    for (auto const& c : cases) {
        auto resolved = resolveTicketImage(Image { std::nullopt, c.base64 }, 0, noDownloads);
        EXPECT_EQ(messageOf(resolved), c.message) << c.base64.value_or("(none)").substr(0, 40);
    }
}

TEST_F(TicketImageSource, EveryCommonFormatDecodes)
{
    VImage picture = flat(8, 8, { 10, 20, 30 });
    for (char const* suffix : { ".png", ".jpg", ".gif", ".webp", ".tif", ".bmp", ".ico" }) {
        std::string bytes;
        // BMP and ICO are written through ImageMagick, which has no suffix of its own here.
        if (std::string_view(suffix) == ".bmp" || std::string_view(suffix) == ".ico") {
            VipsBlob* blob = picture.magicksave_buffer(VImage::option()->set("format", suffix + 1));
            std::size_t size = 0;
            auto const* data = static_cast<char const*>(vips_blob_get(blob, &size));
            bytes.assign(data, size);
            vips_area_unref(VIPS_AREA(blob));
        } else {
            bytes = save(picture, suffix);
        }
        auto decoded = decodePicture({ reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size() });
        ASSERT_TRUE(decoded) << suffix << ": " << decoded.error();
        EXPECT_EQ(decoded->width(), 8) << suffix;
        EXPECT_EQ(decoded->height(), 8) << suffix;
    }
}

TEST_F(TicketImageSource, ADecompressionBombIsRefusedFromItsHeader)
{
    // A PNG header announcing 60000 x 60000 RGBA pixels (13 GiB decoded)
    // followed by a token of image data: refused before any pixel is made.
    auto chunk = [](std::string type, std::string data) {
        std::string out;
        std::uint32_t length = htonl(static_cast<std::uint32_t>(data.size()));
        out.append(reinterpret_cast<char const*>(&length), 4);
        std::string crcInput = type + data;
        std::uint32_t crc = htonl(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<Bytef const*>(crcInput.data()), static_cast<uInt>(crcInput.size()))));
        out += crcInput;
        out.append(reinterpret_cast<char const*>(&crc), 4);
        return out;
    };
    std::uint32_t side = htonl(60000);
    std::string ihdr(reinterpret_cast<char const*>(&side), 4);
    ihdr.append(reinterpret_cast<char const*>(&side), 4);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");

    auto decoded = decodePicture({ reinterpret_cast<std::uint8_t const*>(png.data()), png.size() });
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().find("more than the 512 MiB allowed"), std::string::npos) << decoded.error();

    auto resolved = resolveTicketImage(Image { std::nullopt, encodeBase64(png) }, 0, noDownloads);
    EXPECT_EQ(messageOf(resolved), "Failed to load image from base64 data - content may not be a valid image");
}

TEST_F(TicketImageSource, DownloadedPicturesKeepOnlyTheirSilhouette)
{
    FakeImageServer server;
    // Transparent background, opaque grey square in the middle.
    VImage logo = flat(4, 4, { 200, 100, 50, 0 }).insert(flat(2, 2, { 90, 90, 90, 255 }), 1, 1);
    server.set("/logo.png", { 200, "image/png", save(logo, ".png") });
    server.set("/photo.jpg", { 200, "image/jpeg", save(flat(5, 3, { 250, 250, 250 }), ".jpg") });
    std::uint16_t deepValues[] = { 1000, 300 };
    VImage deep = VImage::new_from_memory(deepValues, sizeof deepValues, 2, 1, 1, VIPS_FORMAT_USHORT)
                      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
    server.set("/deep.png", { 200, "image/png", save(deep, ".png") });

    auto resolved = resolveTicketImage(Image { server.url("/logo.png"), "ignored" }, 3, realDownloads());
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(resolved->key, server.url("/logo.png"));
    auto logoPixels = pixels(resolved->picture);
    ASSERT_EQ(logoPixels.size(), 4u * 4 * 4);
    for (std::size_t i = 0; i < logoPixels.size(); i += 4) {
        int x = static_cast<int>(i / 4) % 4, y = static_cast<int>(i / 4) / 4;
        bool inside = x >= 1 && x <= 2 && y >= 1 && y <= 2;
        EXPECT_EQ(logoPixels[i], 0);
        EXPECT_EQ(logoPixels[i + 3], inside ? 255 : 0) << x << "," << y;
    }

    auto photo = resolveTicketImage(Image { server.url("/photo.jpg"), std::nullopt }, 0, realDownloads());
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo->picture.width(), 5);
    for (auto value : pixels(photo->picture))
        EXPECT_EQ(value, 0);

    auto sixteen = resolveTicketImage(Image { server.url("/deep.png"), std::nullopt }, 0, realDownloads());
    ASSERT_TRUE(sixteen);
    EXPECT_EQ(sixteen->picture.format(), VIPS_FORMAT_USHORT);
    // Lowered by 400 out of 65535, not flattened to black.
    EXPECT_EQ(sixteen->picture.getpoint(0, 0)[0], 600);
    EXPECT_EQ(sixteen->picture.getpoint(1, 0)[0], 0);
}

TEST_F(TicketImageSource, DownloadFailures)
{
    FakeImageServer server;
    server.set("/slow", { 200, "image/png", "", true });
    FetchLimits quick { std::chrono::milliseconds(500), std::chrono::milliseconds(800) };
    struct Case {
        std::string url;
        std::string message;
    };
    std::vector<Case> const cases = {
        { server.url("/missing.png"), "Failed to load image" },
        { "data:image/png;base64,AAAA", "Failed to send request" },
        { "ftp://127.0.0.1/x.png", "Failed to send request" },
        { "", "Failed to send request" },
        { "not a url", "Failed to send request" },
        { server.url("/slow"), "Failed to send request" },
        { "http://127.0.0.1:" + std::to_string(server.port() == 1 ? 2 : 1) + "/closed", "Failed to send request" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(messageOf(resolveTicketImage(Image { c.url, std::nullopt }, 0, realDownloads(quick))), c.message) << c.url;
}

TEST_F(TicketImageSource, ResolvesInTicketOrderAndDownloadsRepeatedAddressesAgain)
{
    FakeImageServer server;
    server.set("/a.png", { 200, "image/png", save(flat(2, 2, { 0, 255 }), ".png") });
    std::string base64 = encodeBase64(save(flat(2, 2, { 0 }), ".png"));
    std::vector<TicketElement> ticket {
        Image { server.url("/a.png"), std::nullopt },
        Text { "x", std::nullopt },
        Image { std::nullopt, base64 },
        Image { server.url("/a.png"), std::nullopt },
        Image { std::nullopt, base64 },
    };
    auto images = resolveTicketImages(ticket, realDownloads());
    ASSERT_TRUE(images) << images.error().message;
    EXPECT_EQ(images->size(), 3u);
    EXPECT_TRUE(images->contains(server.url("/a.png")));
    EXPECT_TRUE(images->contains("base64_image_2"));
    EXPECT_TRUE(images->contains("base64_image_4"));
    EXPECT_EQ(server.requests("/a.png"), 2u);

    // The first failure ends the walk: later images are not fetched.
    ticket.insert(ticket.begin(), Image { std::nullopt, std::string("!") });
    auto failed = resolveTicketImages(ticket, realDownloads());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Failed to decode base64 data");
    EXPECT_EQ(server.requests("/a.png"), 2u);
}
