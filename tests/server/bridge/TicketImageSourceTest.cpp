/*
 * Follows ticket images from base64 text or a web address to the pixels that get printed, which
 * are compared byte by byte. Base64 pictures are cut to black and white by brightness, while
 * downloaded ones have their colours lowered and keep their transparency. Downloads come from a
 * local server that counts requests and 304 replies, because reuse through a PictureCache shows in
 * those counts and not in the pixels. libvips must be started before a picture is built, and a
 * cache must outlive the prints that are meant to share it.
 */
#include "TicketImageSource.h"

#include "TicketRenderer.h"
#include "VipsStartup.h"

#include "Base64Text.h"
#include "DeflatedPng.h"
#include "FakeImageServer.h"
#include "PeakGrowth.h"
#include "VipsPictures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

using namespace pexolin;
using pexolin::test::FakeImageServer;
using vips::VImage;

using pexolin::test::blankPng;
using pexolin::test::encodeBase64;
using pexolin::test::magickSave;
using pexolin::test::save;

namespace {

class TicketImageSource : public ::testing::Test {
protected:
    // GoogleTest calls this before each test, so ensureVipsStarted has to tolerate repeated calls.
    // A failed ASSERT here skips the test body, which would otherwise use libvips unstarted.
    void SetUp() override { ASSERT_TRUE(ensureVipsStarted()); }
};

// A picture of one grey value everywhere (8-bit, optionally with alpha).
VImage flat(int width, int height, std::vector<double> pixel)
{
    // The number of values sets the number of bands: 1 is grey, 2 grey with alpha, 3 RGB and 4
    // RGBA. new_from_image spreads the constant over the size of the black image, and the cast
    // fixes the format at 8 bits.
    auto image = VImage::black(width, height, VImage::option()->set("bands", static_cast<int>(pixel.size())))
                     .new_from_image(pixel)
                     .cast(VIPS_FORMAT_UCHAR);
    // Tells libvips how to read the bands: up to two are grey with an optional alpha, more are
    // colour with an optional alpha.
    auto interpretation = pixel.size() <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    return image.copy(VImage::option()->set("interpretation", interpretation));
}

// The reference points into the picture and is valid as long as the picture lives. Callers that
// store it in a plain auto variable take a copy.
std::vector<std::uint8_t> const& pixels(Picture const& picture)
{
    return picture.pixels;
}

// The span borrows the string's memory. A temporary string may be passed straight into a call,
// since it lives to the end of that expression, but the span must not be kept beyond it.
std::span<std::uint8_t const> bytesOf(std::string const& text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

// Marks the test as failed when it is called, yet still returns a proper error, so the resolver
// has a result to work with and the test can finish.
ImageDownloader const noDownloads = [](std::string const&, HttpHeaders const&) -> std::expected<FetchedResponse, FetchError> {
    ADD_FAILURE() << "no download expected";
    return std::unexpected(FetchError { FetchError::Stage::Send, "" });
};

ImageDownloader realDownloads(FetchLimits limits = {})
{
    return httpDownloader(limits);
}

// "(resolved)" matches none of the expected messages, so an unexpected success shows as a readable
// mismatch instead of an access to an error that is not there.
std::string messageOf(std::expected<ResolvedImage, Failure> const& result)
{
    return result ? std::string("(resolved)") : result.error().message;
}

}

TEST_F(TicketImageSource, Base64SourcesGiveTheSamePicture)
{
    // The two left columns are grey 30 and the two right ones grey 200, so both outcomes of the
    // brightness cut appear in one row.
    VImage picture = flat(4, 3, { 30 }).insert(flat(2, 3, { 200 }), 2, 0);
    std::string payload = encodeBase64(save(picture, ".png"));

    std::vector<std::uint8_t> first;
    // Four spellings of the same bytes: a full data URL, bare base64, base64 wrapped in stray
    // quotes, and a data URL with an unknown image type and no ";base64" mark.
    for (std::string text : { "data:image/png;base64," + payload, payload, "\"\"" + payload + "\"", "data:image/whatever," + payload }) {
        auto resolved = resolveTicketImage(Image { std::nullopt, text }, 7, noDownloads);
        ASSERT_TRUE(resolved) << resolved.error().message;
        EXPECT_EQ(resolved->key, "base64_image_7");
        EXPECT_EQ(resolved->picture.layout, Picture::Layout::GreyAlpha);
        auto bytes = pixels(resolved->picture);
        // The first pass stores its pixels, and the later spellings are measured against them.
        if (first.empty())
            first = bytes;
        EXPECT_EQ(bytes, first);
    }
    // Dark grey prints black, light grey white; everything opaque.
    ASSERT_EQ(first.size(), 4u * 3 * 2);
    // Each pixel takes two bytes, grey then alpha. Pixel 0 lies at bytes 0 and 1, and pixel 2, the
    // first light one, at bytes 4 and 5.
    EXPECT_EQ((std::vector<std::uint8_t>(first.begin(), first.begin() + 2)), (std::vector<std::uint8_t> { 0, 255 }));
    EXPECT_EQ((std::vector<std::uint8_t>(first.begin() + 4, first.begin() + 6)), (std::vector<std::uint8_t> { 255, 255 }));
}

TEST_F(TicketImageSource, Base64ThresholdFollowsBrightnessAndContrast)
{
    struct Case {
        std::vector<double> pixel;
        std::uint8_t printed;
    };
    // With 50 added, 78 becomes 128 and 79 becomes 129, the two sides of the cut. Colours are
    // weighted before that: red counts 0.2126 of 255, which is 54, and green 0.7152, which is 182.
    Case const cases[] = {
        { { 128 }, 255 },                 // 128 + 50 = 178, contrast → 206: white
        { { 50 }, 0 },                    // 100 → 84: black
        { { 78 }, 0 },                    // the lightest grey that still prints
        { { 79 }, 255 }, { { 0, 0 }, 0 }, // a transparent pixel is judged by its colour alone
        { { 255, 0, 0 }, 0 },             // pure red is dark: grey 54
        { { 0, 255, 0 }, 255 },           // pure green is light: grey 182
    };
    for (auto const& c : cases) {
        auto resolved = resolveTicketImage(Image { std::nullopt, encodeBase64(save(flat(2, 2, c.pixel), ".png")) }, 0, noDownloads);
        ASSERT_TRUE(resolved) << resolved.error().message;
        auto bytes = pixels(resolved->picture);
        EXPECT_EQ(bytes[0], c.printed) << c.pixel[0];
        // Alpha comes out as 255 in the { 0, 0 } row too: a fully transparent black pixel turns
        // into opaque black on this path.
        EXPECT_EQ(bytes[1], 255);
    }

    // 16-bit pictures use the same weights on their own scale.
    auto deep = flat(2, 2, { 128 })
                    .cast(VIPS_FORMAT_USHORT)
                    .linear(257.0, 0.0)
                    .cast(VIPS_FORMAT_USHORT)
                    .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
    // Scaling by 257 maps 255 to 65535, so 128 becomes 32896, the same brightness as in the first
    // case, and must print white as well.
    auto resolved = resolveTicketImage(Image { std::nullopt, encodeBase64(save(deep, ".png")) }, 0, noDownloads);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(pixels(resolved->picture)[0], 255);
}

TEST_F(TicketImageSource, Base64Failures)
{
    // This encoding has to end in padding, because one row below cuts it at the first '='. Without
    // a '=' the cut would keep the whole text, and that row would resolve instead of failing.
    std::string const png = encodeBase64(save(flat(2, 2, { 0 }), ".png"));
    struct Case {
        std::optional<std::string> base64;
        std::string message;
    };
    // The MIME type in the message is everything before the first comma. The "data:" scheme is
    // matched with its case, a second comma is refused, and the decoder accepts neither a line
    // break inside the text nor missing padding.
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

TEST_F(TicketImageSource, ExactlyTheSevenFormatsDecode)
{
    VImage picture = flat(8, 8, { 10, 20, 30 });
    for (char const* suffix : { ".png", ".jpg", ".gif", ".webp", ".tif", ".bmp", ".ico" }) {
        // BMP and ICO are written through ImageMagick, which has no suffix of its own here.
        bool const magick = std::string_view(suffix) == ".bmp" || std::string_view(suffix) == ".ico";
        // suffix + 1 skips the dot, so ImageMagick gets "bmp" or "ico" as the format name.
        std::string const bytes = magick ? magickSave(picture, suffix + 1) : save(picture, suffix);
        auto decoded = decodeTicketPicture(bytesOf(bytes));
        ASSERT_TRUE(decoded) << suffix << ": " << decoded.error().message;
        // 8 dots are fewer than the 144 a printed picture may be wide, so decoding must leave the
        // size alone.
        EXPECT_EQ(decoded->width, 8u) << suffix;
        EXPECT_EQ(decoded->height, 8u) << suffix;
    }

    // Documents and other formats never reach a decoder, whatever their parser
    // could make of them. Document loaders are closed for the whole process;
    // ImageMagick's stays open for BMP and ICO, and only ever gets those.
    std::string const svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8"/></svg>)";
    std::string const pdf = "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj "
                            "3 0 obj<</Type/Page/MediaBox[0 0 8 8]/Parent 2 0 R>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
    std::string const mvg = "push graphic-context\nviewbox 0 0 8 8\nfill black\nrectangle 0,0 8,8\npop graphic-context\n";
    // A well-formed 8 × 8 grey picture, a header followed by 64 zero samples, so it is refused for
    // its format and not for being damaged.
    std::string const ppm = "P5\n8 8\n255\n" + std::string(64, '\0');
    for (std::string const& document : { svg, pdf, mvg, ppm }) {
        auto resolved = resolveTicketImage(Image { std::nullopt, encodeBase64(document) }, 0, noDownloads);
        EXPECT_EQ(messageOf(resolved), "Failed to load image from base64 data - content may not be a valid image") << document.substr(0, 12);
        // For the three documents libvips itself has to refuse the bytes, even when called
        // directly. Nothing is asked of its loader for the fourth format, which the resolver must
        // turn away.
        if (document != ppm) {
            EXPECT_THROW(VImage::new_from_buffer(document.data(), document.size(), ""), vips::VError) << document.substr(0, 12);
        }
    }
}

// The pipeline samples a picture to its printed size while decoding and runs
// the per-pixel steps on the small picture. The dots must be those of the same
// steps on the whole picture, sampled only when the raster is built.
TEST_F(TicketImageSource, SamplingEarlyPrintsTheDotsOfTheWholePicture)
{
    // The fixed seed gives the same noise on every run. The images draw from this one generator in
    // turn, so a picture added in the middle changes the pixels of those after it.
    std::mt19937 random(144);
    auto noise = [&](int width, int height, int bands) {
        // The cast on the first factor carries the whole product into size_t.
        std::size_t const size = static_cast<std::size_t>(width) * height * bands;
        auto* values = static_cast<std::uint8_t*>(g_malloc(size));
        for (std::size_t i = 0; i < size; ++i)
            values[i] = static_cast<std::uint8_t>(random());
        // The image takes the memory and frees it with g_free.
        return VImage::new_from_memory_steal(values, size, width, height, bands, VIPS_FORMAT_UCHAR)
            .copy(VImage::option()->set("interpretation", bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
    };
    // Values around the thresholds of both recipes: 78/79 for base64 (after
    // brightness and contrast) and 128/129 for the raster.
    VImage boundary = flat(299, 3, { 128, 255 })
                          .insert(flat(100, 3, { 129, 255 }), 100, 0)
                          .insert(flat(50, 3, { 78, 255 }), 200, 0)
                          .insert(flat(49, 3, { 79, 128 }), 250, 0);
    // v * 257 repeats the 8-bit value in both bytes, and the added 200 makes the low byte differ,
    // so the case is more than an 8-bit picture in disguise. The brightest values pass 65535 (255
    // * 257 + 200 = 65735) and are clipped by the cast.
    VImage deep = (noise(577, 31, 3).cast(VIPS_FORMAT_USHORT) * 257 + 200)
                      .cast(VIPS_FORMAT_USHORT)
                      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    struct Case {
        char const* name;
        std::string bytes;
    };
    // Every width is above 144 and none is a multiple of it, so the choice of source columns
    // matters in each case. 145 and 577 are one more than 144 and 4 × 144, where a rounding
    // difference would show.
    std::vector<Case> const cases = {
        { "RGBA, odd size", save(noise(301, 97, 4), ".png") },
        { "grey, tall", save(noise(145, 1001, 1), ".png") },
        { "grey + alpha", save(noise(577, 203, 2), ".png") },
        { "16-bit RGB", save(deep, ".png") },
        { "palette", save(noise(333, 77, 3), ".png[palette]") },
        { "1 bit", save(noise(300, 17, 1), ".png[bitdepth=1]") },
        { "interlaced", save(noise(290, 50, 4), ".png[interlace]") },
        { "128/129 boundary", save(boundary, ".png") },
        { "JPEG", save(noise(401, 103, 3), ".jpg") },
        { "GIF", save(noise(161, 40, 3), ".gif") },
    };
    // Asks for the size the picture already has, which turns the sampling decoder into one that
    // delivers the whole picture.
    auto const asIs = [](PictureSize size) { return size; };
    // The sampled and the whole picture differ in size, so their pixels cannot be compared
    // directly; the raster bytes can. EXPECT is used because ASSERT cannot stand in a lambda that
    // returns a value.
    auto const dots = [](Picture const& picture) {
        std::vector<std::uint8_t> raster;
        EXPECT_TRUE(appendRasterCommand(raster, picture, ticketImageOptions()));
        return raster;
    };
    for (auto const& c : cases) {
        auto const whole = decodeSampledPicture(bytesOf(c.bytes), asIs, PictureBudget::process());
        ASSERT_TRUE(whole) << c.name << ": " << whole.error().message;
        auto const sampled = decodeTicketPicture(bytesOf(c.bytes));
        ASSERT_TRUE(sampled) << c.name << ": " << sampled.error().message;
        EXPECT_LE(sampled->width, 144u) << c.name;
        // The two recipes are compared separately, since each has a threshold of its own that
        // sampling could disturb.
        EXPECT_EQ(dots(toBlackAndWhite(*sampled)), dots(toBlackAndWhite(*whole))) << c.name << " (base64)";
        EXPECT_EQ(dots(lowerColourChannels(*sampled)), dots(lowerColourChannels(*whole))) << c.name << " (url)";
    }
}

// VmHWM is the highest resident size the Linux process has reached so far. It does not fall when
// memory is freed, so a difference shows growth beyond the earlier peak and stays 0 if an earlier
// test already went higher.
std::size_t peakResidentBytes()
{
    return test::statusBytes("VmHWM:");
}

TEST_F(TicketImageSource, PictureBombsStayWithinTheBudget)
{
    // 23170 × 23170 at one bit per pixel: under 100 KB that decode to 537 MB
    // of grey. It streams through the decoder and prints at 144 × 144 without
    // the process ever holding the picture.
    std::string const bomb = blankPng(23170, 1, 0, false, (23170 + 7) / 8);
    ASSERT_LT(bomb.size(), 200'000u);
    // Read after the compressed picture has been built, so that building it does not count towards
    // the growth.
    std::size_t const before = peakResidentBytes();
    auto resolved = resolveTicketImage(Image { std::nullopt, encodeBase64(bomb) }, 0, noDownloads);
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(resolved->picture.width, 144u);
    EXPECT_EQ(resolved->picture.height, 144u);
    // 64 MiB is too little even for the packed rows: 2897 bytes × 23170 rows are 67,123,490 bytes,
    // just above the 67,108,864 allowed.
    EXPECT_LT(peakResidentBytes() - before, 64u << 20);
    // Nothing but the pictures kept for reuse stays counted.
    EXPECT_EQ(PictureBudget::process().inUse(), PictureCache::process().keptBytes());

    // An interlaced picture is only complete after its last pass, so it is
    // held whole and counted so: 3000 × 3000 RGBA needs 36 MB, where the same
    // picture not interlaced streams through a few rows.
    PictureBudget sixteenMegabytes(16u << 20, 1, std::chrono::milliseconds(0));
    // A fixed target size, so both decodes below ask for the same small result and differ just in
    // how the PNG is laid out.
    auto const printed = [](PictureSize) { return PictureSize { 144, 144 }; };
    // 3000 × 3000 × 4 bytes are 36,000,000, more than the 16,777,216 of this budget. With a
    // waiting time of zero the refusal comes at once instead of after a delay.
    auto const whole = decodeSampledPicture(bytesOf(blankPng(3000, 8, 6, true, 12000)), printed, sixteenMegabytes);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message, "other pictures held the decoding memory for too long");
    // Runs against the same budget, so the refused attempt before it must not leave the budget
    // filled.
    EXPECT_TRUE(decodeSampledPicture(bytesOf(blankPng(3000, 8, 6, false, 12000)), printed, sixteenMegabytes));

    // A header that claims far more than the bytes can hold is refused before
    // anything is counted: 60000 × 60000 RGBA in 138 bytes.
    std::string const interlaced = blankPng(60000, 8, 6, true, 0);
    // Decoding directly shows the precise reason. The resolver call further down replaces it with
    // the general message that a ticket's sender gets.
    auto decoded = decodeTicketPicture(bytesOf(interlaced));
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().message.find("bytes can describe"), std::string::npos) << decoded.error().message;
    EXPECT_EQ(messageOf(resolveTicketImage(Image { std::nullopt, encodeBase64(interlaced) }, 0, noDownloads)),
        "Failed to load image from base64 data - content may not be a valid image");
}

TEST_F(TicketImageSource, DownloadedPicturesKeepOnlyTheirSilhouette)
{
    FakeImageServer server;
    // Transparent background, opaque grey square in the middle.
    VImage logo = flat(4, 4, { 200, 100, 50, 0 }).insert(flat(2, 2, { 90, 90, 90, 255 }), 1, 1);
    server.set("/logo.png", { 200, "image/png", save(logo, ".png") });
    server.set("/photo.jpg", { 200, "image/jpeg", save(flat(5, 3, { 250, 250, 250 }), ".jpg") });
    // new_from_memory does not copy, so this array must stay in place until the picture has been
    // saved. Two 16-bit samples make the 2 × 1 picture with one band.
    std::uint16_t deepValues[] = { 1000, 300 };
    VImage deep = VImage::new_from_memory(deepValues, sizeof deepValues, 2, 1, 1, VIPS_FORMAT_USHORT)
                      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
    server.set("/deep.png", { 200, "image/png", save(deep, ".png") });

    // With both sources given, the address wins: the base64 text is not looked at, and the key is
    // the address instead of one built from the index 3.
    auto resolved = resolveTicketImage(Image { server.url("/logo.png"), "ignored" }, 3, realDownloads());
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(resolved->key, server.url("/logo.png"));
    auto logoPixels = pixels(resolved->picture);
    ASSERT_EQ(logoPixels.size(), 4u * 4 * 4);
    for (std::size_t i = 0; i < logoPixels.size(); i += 4) {
        // i / 4 is the pixel number, and a row holds 4 pixels. Pixel 6, for example, is x = 2, y =
        // 1 and lies inside the opaque square.
        int x = static_cast<int>(i / 4) % 4, y = static_cast<int>(i / 4) / 4;
        bool inside = x >= 1 && x <= 2 && y >= 1 && y <= 2;
        EXPECT_EQ(logoPixels[i], 0);
        EXPECT_EQ(logoPixels[i + 3], inside ? 255 : 0) << x << "," << y;
    }

    auto photo = resolveTicketImage(Image { server.url("/photo.jpg"), std::nullopt }, 0, realDownloads());
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo->picture.width, 5u);
    // The JPEG has three bands, yet the result has four: an opaque alpha is added, so the whole
    // rectangle prints.
    ASSERT_EQ(photo->picture.layout, Picture::Layout::Rgba);
    for (std::size_t i = 0; i < photo->picture.pixels.size(); ++i)
        EXPECT_EQ(photo->picture.pixels[i], i % 4 == 3 ? 255 : 0) << i;

    auto sixteen = resolveTicketImage(Image { server.url("/deep.png"), std::nullopt }, 0, realDownloads());
    ASSERT_TRUE(sixteen);
    // Lowered by 400 out of 65535, not flattened to black: 600 keeps 2 in its
    // high byte.
    EXPECT_EQ(sixteen->picture.pixels, (std::vector<std::uint8_t> { 2, 255, 0, 255 }));
}

TEST_F(TicketImageSource, DownloadFailures)
{
    FakeImageServer server;
    server.set("/slow", { 200, "image/png", "", true });
    // Short limits keep the test quick: without them the reply that does not come would hold it up
    // for the default time.
    FetchLimits quick { std::chrono::milliseconds(500), std::chrono::milliseconds(800) };
    server.set("/endless", { 200, "image/png", "", false, true });
    server.set("/big.png", { 200, "image/png", std::string(2 << 20, 'x') });
    // Lowers the bound to 1 MiB, half of what /big.png serves.
    quick.maxBytes = 1 << 20;
    struct Case {
        std::string url;
        std::string message;
    };
    // The message tells how far a download got: no usable reply, a body that could not be read in
    // full, or a body that is no picture. An unknown path belongs to the last kind, because a 404
    // still delivers a body. The closed port is 1, or 2 if the server itself sits on 1.
    std::vector<Case> const cases = {
        { server.url("/endless"), "Failed to get bytes" }, // more than the bound, as it streams
        { server.url("/big.png"), "Failed to get bytes" }, // more than the bound, announced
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
    // Four images give three entries, as the repeated address shares one key. The number in a
    // base64 key is the position in the whole ticket, text included, hence 2 and 4.
    auto images = resolveTicketImages(ticket, realDownloads());
    ASSERT_TRUE(images) << images.error().message;
    EXPECT_EQ(images->size(), 3u);
    EXPECT_TRUE(images->contains(server.url("/a.png")));
    EXPECT_TRUE(images->contains("base64_image_2"));
    EXPECT_TRUE(images->contains("base64_image_4"));
    // The server sends neither a freshness time nor a validator, so nothing permits the second use
    // to skip the download.
    EXPECT_EQ(server.requests("/a.png"), 2u);

    // The first failure ends the walk: later images are not fetched.
    ticket.insert(ticket.begin(), Image { std::nullopt, std::string("!") });
    // "!" is not base64, so the walk fails at the first element. The count below stays at 2, which
    // shows that the addresses behind it were not requested.
    auto failed = resolveTicketImages(ticket, realDownloads());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Failed to decode base64 data");
    EXPECT_EQ(server.requests("/a.png"), 2u);
}

// A cache of its own for each test, so that what one test keeps never answers
// another.
PictureCache::Bounds const testBounds {};

TEST_F(TicketImageSource, ReusedPicturesPrintTheSameDots)
{
    FakeImageServer server;
    // Colour, grey ramp and partial transparency: both recipes have work to do.
    VImage logo = VImage::xyz(40, 12).extract_band(0).cast(VIPS_FORMAT_UCHAR).bandjoin({ flat(40, 12, { 30 }), flat(40, 12, { 200 }) });
    // The fourth band is the alpha. It rises by 20 per row, from 0 in the first to 220 in the
    // twelfth, so no row is fully opaque.
    logo = logo.bandjoin(VImage::xyz(40, 12).extract_band(1).linear(20, 0).cast(VIPS_FORMAT_UCHAR))
               .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    std::string const png = save(logo, ".png");
    // A max-age of ten minutes keeps the picture fresh through all rounds, so the rounds after the
    // first need no request.
    server.set("/logo.png", { 200, "image/png", png, false, false, { { "Cache-Control", "max-age=600" } } });
    std::vector<TicketElement> const ticket {
        Image { server.url("/logo.png"), std::nullopt },
        Image { std::nullopt, "data:image/png;base64," + encodeBase64(png) },
    };

    // A null cache turns reuse off, which makes this result the reference for the rounds below.
    auto plain = resolveTicketImages(ticket, realDownloads(), nullptr);
    ASSERT_TRUE(plain) << plain.error().message;
    PictureCache cache(testBounds);
    // Round 0 fills the cache and the later rounds draw on it. A kept picture that was altered by
    // its first use would show from round 1 on.
    for (int round = 0; round < 3; ++round) {
        auto reused = resolveTicketImages(ticket, realDownloads(), &cache);
        ASSERT_TRUE(reused) << reused.error().message;
        for (auto const& [key, picture] : *plain) {
            auto const& other = reused->at(key);
            EXPECT_EQ(other.width, picture.width) << key;
            EXPECT_EQ(other.height, picture.height) << key;
            EXPECT_EQ(other.layout, picture.layout) << key;
            EXPECT_EQ(other.pixels, picture.pixels) << key << " round " << round;
        }
    }
    // One download without the cache, one with it.
    EXPECT_EQ(server.requests("/logo.png"), 2u);
    EXPECT_GT(cache.keptBytes(), 0u);
}

TEST_F(TicketImageSource, KeptPicturesAnswerOnlyTheirOwnBytes)
{
    PictureCache cache(testBounds);
    std::string const dark = encodeBase64(save(flat(3, 2, { 10 }), ".png"));
    std::string const light = encodeBase64(save(flat(3, 2, { 240 }), ".png"));
    // The pictures have the same size and differ in brightness alone, so a cache that confused
    // them would show here. The second round meets a cache that already holds both.
    for (int round = 0; round < 2; ++round) {
        auto first = resolveTicketImage(Image { std::nullopt, dark }, 0, noDownloads, &cache);
        auto second = resolveTicketImage(Image { std::nullopt, light }, 1, noDownloads, &cache);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->picture.pixels, (std::vector<std::uint8_t> { 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255 }));
        EXPECT_EQ(second->picture.pixels, (std::vector<std::uint8_t> { 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255 }));
        // The key follows the index of the current call and is not part of what the cache
        // remembers.
        EXPECT_EQ(second->key, "base64_image_1");
    }
}

// Gives the date form used in HTTP headers, such as "Tue, 15 Dec 2026 10:00:00 GMT". gmtime_r
// supplies UTC, which the literal GMT relies on, and the day and month names are English as long
// as the C locale is in force.
std::string httpDate(std::chrono::system_clock::time_point when)
{
    std::time_t const seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts {};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

TEST_F(TicketImageSource, DownloadedPicturesFollowTheServersCachingRules)
{
    // Taken once, so the dates in all rows relate to the same moment. The margins are minutes or
    // more, far longer than the test takes.
    auto const now = std::chrono::system_clock::now();
    std::string const png = save(flat(3, 2, { 0, 255 }), ".png");
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string etag;
        std::string lastModified;
        unsigned status;
        unsigned requests;    // after two prints of the picture
        unsigned notModified; // of them answered 304
    };
    // A day-old date could serve for guessing a freshness time. The "Last-Modified alone" row
    // expects no guess but a conditional request, with 2 requests and one 304.
    std::string const lastModified = httpDate(now - std::chrono::hours(24));
    // Read the last two numbers together: 1 and 0 is reuse without asking, 2 and 1 is a
    // conditional request answered 304, and 2 and 0 is a second full download. With max-age=60 and
    // Age: 120 the picture arrives already stale, so its ETag is used at the next print. no-store
    // rules that out as well, although an ETag is there, and no-cache outweighs max-age=600 in the
    // same header.
    std::vector<Case> const cases = {
        { "max-age", { { "Cache-Control", "max-age=600" } }, "", "", 200, 1, 0 },
        { "Expires after Date", { { "Date", httpDate(now) }, { "Expires", httpDate(now + std::chrono::minutes(10)) } }, "", "", 200, 1, 0 },
        { "Expires before Date", { { "Date", httpDate(now) }, { "Expires", httpDate(now - std::chrono::minutes(1)) } }, "", "", 200, 2, 0 },
        { "Expires not a date", { { "Expires", "0" } }, "\"e\"", "", 200, 2, 1 },
        { "Age beyond max-age", { { "Cache-Control", "max-age=60" }, { "Age", "120" } }, "\"a\"", "", 200, 2, 1 },
        { "Date beyond max-age", { { "Cache-Control", "max-age=60" }, { "Date", httpDate(now - std::chrono::hours(1)) } }, "\"d\"", "", 200,
            2, 1 },
        { "ETag alone", {}, "\"v1\"", "", 200, 2, 1 },
        { "Last-Modified alone", {}, "", lastModified, 200, 2, 1 },
        { "no validator, no freshness", {}, "", "", 200, 2, 0 },
        { "malformed max-age", { { "Cache-Control", "max-age=soon" } }, "\"m\"", "", 200, 2, 1 },
        { "no-store", { { "Cache-Control", "max-age=600, no-store" } }, "\"s\"", "", 200, 2, 0 },
        { "no-cache", { { "Cache-Control", "no-cache, max-age=600" } }, "\"c\"", "", 200, 2, 1 },
        { "private", { { "Cache-Control", "private, max-age=600" } }, "", "", 200, 1, 0 },
        { "Vary: Accept-Encoding", { { "Vary", "Accept-Encoding" }, { "Cache-Control", "max-age=600" } }, "", "", 200, 1, 0 },
        { "Vary: User-Agent", { { "Vary", "accept-encoding, User-Agent" }, { "Cache-Control", "max-age=600" } }, "\"u\"", "", 200, 2, 0 },
        { "Vary: *", { { "Vary", "*" }, { "Cache-Control", "max-age=600" } }, "", "", 200, 2, 0 },
        // Any status still gives its body as the picture; only a 200 is kept.
        { "404 with max-age", { { "Cache-Control", "max-age=600" } }, "\"n\"", "", 404, 2, 0 },
        { "203 with max-age", { { "Cache-Control", "max-age=600" } }, "", "", 203, 2, 0 },
    };

    FakeImageServer server;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        // Each row has its own path, because the server counts requests by path, and below it its
        // own cache.
        std::string const path = "/case" + std::to_string(i) + ".png";
        server.set(path, { c.status, "image/png", png, false, false, c.headers, c.etag, c.lastModified });
        PictureCache cache(testBounds);
        std::vector<std::uint8_t> first;
        for (int print = 0; print < 2; ++print) {
            // The downloader is made anew for each print, so what carries over from the first
            // print to the second is the cache.
            auto resolved = resolveTicketImage(Image { server.url(path), std::nullopt }, 0, realDownloads(), &cache);
            ASSERT_TRUE(resolved) << c.name << ": " << resolved.error().message;
            EXPECT_EQ(resolved->picture.pixels, (std::vector<std::uint8_t> { 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255 })) << c.name;
        }
        EXPECT_EQ(server.requests(path), c.requests) << c.name;
        EXPECT_EQ(server.notModified(path), c.notModified) << c.name;
    }
}

TEST_F(TicketImageSource, AChangedPictureWithNewValidatorsPrintsTheNewOne)
{
    FakeImageServer server;
    std::string const dark = save(flat(2, 1, { 0, 255 }), ".png");
    // Downloaded colours are flattened to black, so two opaque pictures would print alike. The
    // transparent right half gives this one different pixels.
    std::string const halfClear = save(flat(1, 1, { 0, 255 }).join(flat(1, 1, { 0, 0 }), VIPS_DIRECTION_HORIZONTAL), ".png");
    PictureCache cache(testBounds);
    // Returns an empty vector when resolving fails, so the comparison at the call fails too
    // instead of reading a missing result.
    auto const print = [&] {
        auto resolved = resolveTicketImage(Image { server.url("/logo.png"), std::nullopt }, 0, realDownloads(), &cache);
        EXPECT_TRUE(resolved) << resolved.error().message;
        return resolved ? resolved->picture.pixels : std::vector<std::uint8_t> {};
    };

    // The first print downloads and keeps the picture. The second sends its ETag and gets the
    // first 304.
    server.set("/logo.png", { 200, "image/png", dark, false, false, {}, "\"one\"", "Tue, 15 Dec 2026 10:00:00 GMT" });
    EXPECT_EQ(print(), (std::vector<std::uint8_t> { 0, 255, 0, 255 }));
    EXPECT_EQ(print(), (std::vector<std::uint8_t> { 0, 255, 0, 255 }));
    EXPECT_EQ(server.notModified("/logo.png"), 1u);
    EXPECT_NE(server.lastRequest("/logo.png").find("If-None-Match: \"one\""), std::string::npos) << server.lastRequest("/logo.png");

    // The third print still asks with "one", which no longer matches, and receives the new
    // picture. The fourth asks with "two" and gets a 304, which makes 4 requests and two 304
    // replies in all.
    server.set("/logo.png", { 200, "image/png", halfClear, false, false, {}, "\"two\"", "Wed, 16 Dec 2026 10:00:00 GMT" });
    EXPECT_EQ(print(), (std::vector<std::uint8_t> { 0, 255, 0, 0 }));
    EXPECT_EQ(print(), (std::vector<std::uint8_t> { 0, 255, 0, 0 }));
    EXPECT_EQ(server.requests("/logo.png"), 4u);
    EXPECT_EQ(server.notModified("/logo.png"), 2u);
}

TEST_F(TicketImageSource, ANotModifiedReplyThatMayBeAboutOtherBytesDownloadsAgain)
{
    std::string const dark = save(flat(2, 1, { 0, 255 }), ".png");
    std::string const halfClear = save(flat(1, 1, { 0, 255 }).join(flat(1, 1, { 0, 0 }), VIPS_DIRECTION_HORIZONTAL), ".png");
    std::vector<std::uint8_t> const darkDots { 0, 255, 0, 255 };
    std::vector<std::uint8_t> const halfClearDots { 0, 255, 0, 0 };
    using Reply = FakeImageServer::Reply;
    struct Case {
        char const* name;
        // What the server serves once the dark picture is kept under the ETag "one".
        std::vector<std::pair<char const*, Reply>> then;
        unsigned requests; // of /logo.png in all
    };
    // Both rows come to three requests for /logo.png: the first download, a conditional one whose
    // 304 cannot be relied on, and a plain one that brings the new picture. In the redirect row
    // the last two are both sent on to /moved.png.
    std::vector<Case> const cases = {
        // The address now redirects to another picture whose server knows the
        // same ETag: its 304 is about the other picture.
        { "304 after a redirect",
            { { "/logo.png", Reply { 302, "text/html", "", false, false, { { "Location", "/moved.png" } } } },
                { "/moved.png", Reply { 200, "image/png", halfClear, false, false, {}, "\"one\"" } } },
            3 },
        // A 304 that does not repeat the kept ETag may be about any bytes.
        { "304 without the ETag", { { "/logo.png", Reply { 200, "image/png", halfClear, false, false, {}, "\"two\"", "", true } } }, 3 },
    };
    for (auto const& c : cases) {
        // Adds the row's name to failures, including those raised inside the print lambda.
        SCOPED_TRACE(c.name);
        FakeImageServer server;
        PictureCache cache(testBounds);
        auto const print = [&] {
            auto resolved = resolveTicketImage(Image { server.url("/logo.png"), std::nullopt }, 0, realDownloads(), &cache);
            EXPECT_TRUE(resolved) << resolved.error().message;
            return resolved ? resolved->picture.pixels : std::vector<std::uint8_t> {};
        };
        server.set("/logo.png", { 200, "image/png", dark, false, false, {}, "\"one\"" });
        EXPECT_EQ(print(), darkDots);
        // Swaps the replies after the dark picture has been kept, so the next print starts with a
        // validator that belongs to the old bytes.
        for (auto const& [path, reply] : c.then)
            server.set(path, reply);
        // The conditional request is answered 304, then the picture is asked
        // for again without conditions, and the new one prints.
        EXPECT_EQ(print(), halfClearDots);
        EXPECT_EQ(server.requests("/logo.png"), c.requests);
        // The last request must carry no condition. If it repeated the ETag, it could be answered
        // 304 again and the new picture would not arrive.
        EXPECT_EQ(server.lastRequest("/logo.png").find("If-None-Match"), std::string::npos) << server.lastRequest("/logo.png");
    }
}

TEST_F(TicketImageSource, ANotModifiedReplyUpdatesTheKeptFields)
{
    FakeImageServer server;
    std::string const png = save(flat(2, 1, { 0, 255 }), ".png");
    PictureCache cache(testBounds);
    auto const print = [&](std::string const& path) {
        auto resolved = resolveTicketImage(Image { server.url(path), std::nullopt }, 0, realDownloads(), &cache);
        // In this lambda ASSERT leaves the lambda alone and not the test, so the prints after a
        // failure still run.
        ASSERT_TRUE(resolved) << resolved.error().message;
        EXPECT_EQ(resolved->picture.pixels, (std::vector<std::uint8_t> { 0, 255, 0, 255 }));
    };
    // Bytes and ETag stay the same and Cache-Control alone varies, so a conditional request is
    // answered 304 with the new header.
    auto const reply = [&](char const* cacheControl) {
        return FakeImageServer::Reply { 200, "image/png", png, false, false, { { "Cache-Control", cacheControl } }, "\"one\"" };
    };

    // The server now lets the picture be reused for a while: the 304 says so.
    server.set("/longer.png", reply("no-cache"));
    print("/longer.png");
    // The second print asks and learns of max-age=600 from the 304. The third then needs no
    // request, which leaves the count at 2.
    server.set("/longer.png", reply("max-age=600"));
    print("/longer.png");
    print("/longer.png");
    EXPECT_EQ(server.requests("/longer.png"), 2u);
    EXPECT_EQ(server.notModified("/longer.png"), 1u);

    // A 304 that forbids keeping ends the reuse.
    server.set("/never.png", reply("no-cache"));
    print("/never.png");
    // The second print still uses the kept picture, as the 304 confirms it, but the picture is
    // then dropped. The third print therefore downloads in full and without a condition: 3
    // requests, one 304.
    server.set("/never.png", reply("no-store"));
    print("/never.png");
    print("/never.png");
    EXPECT_EQ(server.requests("/never.png"), 3u);
    EXPECT_EQ(server.notModified("/never.png"), 1u);
    EXPECT_EQ(server.lastRequest("/never.png").find("If-None-Match"), std::string::npos);
}

TEST_F(TicketImageSource, DownloadsReuseTheirConnection)
{
    FakeImageServer server(FakeImageServer::KeepAlive::Yes);
    server.set("/logo.png", { 200, "image/png", save(flat(2, 1, { 0 }), ".png") });
    // The null cache makes each print reach the server. The downloader is made anew each time, so
    // the open connection must be kept somewhere that outlives it.
    for (int print = 0; print < 3; ++print)
        ASSERT_TRUE(resolveTicketImage(Image { server.url("/logo.png"), std::nullopt }, 0, realDownloads(), nullptr));
    EXPECT_EQ(server.requests("/logo.png"), 3u);
    EXPECT_EQ(server.connections(), 1u);
}

TEST_F(TicketImageSource, StoppingTheBridgeClosesKeptConnections)
{
    FakeImageServer server(FakeImageServer::KeepAlive::Yes);
    server.set("/logo.png", { 200, "image/png", save(flat(2, 1, { 0 }), ".png") });
    auto const print = [&] { return resolveTicketImage(Image { server.url("/logo.png"), std::nullopt }, 0, realDownloads(), nullptr); };
    ASSERT_TRUE(print());
    ASSERT_TRUE(print());
    EXPECT_EQ(server.connections(), 1u);
    // What a runtime does once joined; a bridge started again downloads as before.
    closeKeptConnections();
    // The first print after the closing opens a connection and the second reuses it. The total is
    // therefore 2, where 3 would mean that connections are no longer kept.
    ASSERT_TRUE(print());
    ASSERT_TRUE(print());
    EXPECT_EQ(server.connections(), 2u);
}
