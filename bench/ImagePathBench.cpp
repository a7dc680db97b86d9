// A 1 MP PNG sent as base64: from the request body to the raster command on
// a discarding sink (decode the JSON, decode base64, decode the PNG, reduce
// to black and white, render the ticket), next to decoding that PNG alone.
//
// Then the refusal of hostile pictures (tiny files whose headers claim a huge
// canvas), each beside the floor of decoding a real 8 × 8 picture of its
// format the same way, and the 1-bit PNG bomb that is within the bound and
// streams: time per picture and the peak resident growth of the whole run.
//
// Then tall, narrow and other pictures of a few bytes that claim many pixels
// or rows, beside the floor of decoding a 576 × 200 logo the same way: each
// input under 1 KiB should cost at most one logo, a tall GIF strip at most
// half of one.

#include "Base64Text.h"
#include "DeflatedPng.h"
#include "HeapTuning.h"
#include "HostilePictures.h"
#include "JsonCodec.h"
#include "PeakGrowth.h"
#include "RecordingSink.h"
#include "TicketImageSource.h"
#include "TicketRenderer.h"
#include "VipsPictures.h"
#include "VipsStartup.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string_view>
#include <vector>

namespace {

std::string const& oneMegapixelPng()
{
    static std::string png = [] {
        if (!pexolin::ensureVipsStarted())
            std::abort();
        // A photo-like picture: smooth gradients with some noise, so the PNG
        // is neither trivially small nor incompressible.
        std::vector<std::uint8_t> pixels(1000 * 1000 * 3);
        std::mt19937 random(7);
        for (int y = 0; y < 1000; ++y)
            for (int x = 0; x < 1000; ++x)
                for (int c = 0; c < 3; ++c)
                    pixels[(y * 1000 + x) * 3 + c] = static_cast<std::uint8_t>((x * (c + 1) + y) / 8 + random() % 16);
        auto image = vips::VImage::new_from_memory(pixels.data(), pixels.size(), 1000, 1000, 3, VIPS_FORMAT_UCHAR);
        return pexolin::test::save(image, ".png");
    }();
    return png;
}

void decodePngAlone(benchmark::State& state)
{
    auto const& png = oneMegapixelPng();
    for (auto _ : state) {
        auto const picture = vips::VImage::new_from_buffer(png.data(), png.size(), "").copy_memory();
        benchmark::DoNotOptimize(picture.get_image());
    }
    state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(decodePngAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void requestToRasterCommand(benchmark::State& state)
{
    std::string const body = R"({"ticket_data":[{"type":"image","base64_data":"data:image/png;base64,)"
        + pexolin::test::encodeBase64(oneMegapixelPng()) + R"("}],"connection_type":"network"})";
    for (auto _ : state) {
        auto request = pexolin::decodePrintRequest(body);
        auto images = pexolin::resolveTicketImages(request->ticket_data, {}, nullptr);
        if (!images)
            state.SkipWithError(images.error().message.c_str());
        auto printed = pexolin::renderTicket(pexolin::test::DiscardingSink::open(), std::move(request->ticket_data), std::move(*images), 50);
        if (!printed)
            state.SkipWithError(printed.error().message.c_str());
    }
    state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(requestToRasterCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs `work` as the benchmark's body and reports the peak resident growth
// over the run: the kernel's peak is brought down to the present first.
template<typename Work>
void measured(benchmark::State& state, std::size_t inputBytes, Work&& work)
{
    std::size_t const growth = pexolin::test::peakGrowth([&] {
        for (auto _ : state)
            work();
    });
    state.counters["input_bytes"] = static_cast<double>(inputBytes);
    state.counters["peak_growth_MB"] = static_cast<double>(growth) / (1024 * 1024);
}

std::span<std::uint8_t const> bytesOf(std::string const& text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

// An 8 × 8 picture of each format, as a till's smallest logo would come.
std::string smallPicture(char const* suffix)
{
    auto const picture = vips::VImage::black(8, 8, vips::VImage::option()->set("bands", 3))
                             .new_from_image({ 10, 120, 240 })
                             .cast(VIPS_FORMAT_UCHAR)
                             .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    std::string_view const format(suffix + 1);
    if (format == "bmp" || format == "ico")
        return pexolin::test::magickSave(picture, suffix + 1);
    return pexolin::test::save(picture, suffix);
}

void decodeFloor(benchmark::State& state, std::string const& picture)
{
    measured(state, picture.size(), [&] {
        auto decoded = pexolin::decodeTicketPicture(bytesOf(picture));
        if (!decoded)
            state.SkipWithError(decoded.error().message.c_str());
        benchmark::DoNotOptimize(decoded);
    });
}

void refuseHostile(benchmark::State& state, std::string const& picture)
{
    measured(state, picture.size(), [&] {
        auto decoded = pexolin::decodeTicketPicture(bytesOf(picture));
        if (decoded)
            state.SkipWithError("a hostile picture decoded");
        benchmark::DoNotOptimize(decoded);
    });
}

// 23170 × 23170 at one bit per pixel, all zero, deflated at level 9: about
// 94 KB, sent as base64 in about 126 KB. Within the bound (1-bit pixels), so
// it streams through the decoder and prints at 144 × 144.
std::string bombPng()
{
    std::uint32_t const side = 23170;
    return pexolin::test::blankPng(side, 1, 0, false, (side + 7) / 8);
}

void pngBomb(benchmark::State& state)
{
    std::string const base64 = pexolin::test::encodeBase64(bombPng());
    measured(state, base64.size(), [&] {
        auto resolved = pexolin::resolveTicketImage(pexolin::Image { std::nullopt, base64 }, 0, {});
        if (!resolved || resolved->picture.width != 144)
            state.SkipWithError("the bomb did not print at 144 dots");
        benchmark::DoNotOptimize(resolved);
    });
}

// A logo as tickets carry it: RGBA, a grey ramp, a disc, some noise.
std::string logoPng()
{
    std::vector<std::uint8_t> rgba(576 * 200 * 4);
    std::mt19937 random(42);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 576; ++x) {
            std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * 576 + x) * 4];
            bool const disc = (x - 345) * (x - 345) + (y - 100) * (y - 100) < 70 * 70;
            p[0] = p[1] = p[2] = static_cast<std::uint8_t>((disc ? 40 : x * 255 / 576) + random() % 21);
            p[3] = x < 192 || disc ? 255 : 0;
        }
    auto image = vips::VImage::new_from_memory(rgba.data(), rgba.size(), 576, 200, 4, VIPS_FORMAT_UCHAR)
                     .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return pexolin::test::save(image, ".png");
}

struct FewBytes {
    std::string name;
    std::string bytes;
};

std::vector<FewBytes> fewBytesManyPixels()
{
    auto const flat = [](int width, int height, std::vector<double> pixel) {
        return vips::VImage::black(width, height, vips::VImage::option()->set("bands", static_cast<int>(pixel.size())))
            .new_from_image(pixel)
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", pixel.size() <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
    };
    std::vector<FewBytes> pictures = {
        { "GIF 16x16383 ramp", pexolin::test::save(vips::VImage::xyz(16, 16383)[1].cast(VIPS_FORMAT_UCHAR), ".gif") },
        { "GIF 16x16383 one colour", pexolin::test::save(flat(16, 16383, { 0, 0, 0 }), ".gif") },
        { "GIF 1000x1000 one colour", pexolin::test::save(flat(1000, 1000, { 0, 0, 0 }), ".gif") },
        { "PNG 1x16384 one colour", pexolin::test::save(flat(1, 16384, { 0 }), ".png") },
        { "TIFF G4 fax page 2480x3508", pexolin::test::save(flat(2480, 3508, { 255 }) > 128, ".tif[compression=ccittfax4,bitdepth=1]") },
        { "WebP 4000x4000 one colour, lossless", pexolin::test::save(flat(4000, 4000, { 0, 0, 0 }), ".webp[lossless]") },
    };
    for (auto const& picture : pexolin::test::hostilePictures())
        if (std::string_view(picture.name) == "gif-16x65001")
            pictures.push_back({ std::string("GIF 16x65001 (refused)"), picture.bytes });
    return pictures;
}

void decodeAny(benchmark::State& state, std::string const& picture)
{
    measured(state, picture.size(), [&] {
        auto decoded = pexolin::decodeTicketPicture(bytesOf(picture));
        benchmark::DoNotOptimize(decoded);
    });
}

}

int main(int argc, char** argv)
{
    if (!pexolin::ensureVipsStarted())
        return 1;
    // As the bridge's runtime does: freed blocks are reused, not faulted in again.
    pexolin::keepFreedBlocksForReuse();
    // The bridge never loads PNG through libvips; the reference decode here does.
    vips_operation_block_set("VipsForeignLoadPngBuffer", FALSE);
    for (char const* suffix : { ".png", ".gif", ".webp", ".ico", ".tif", ".bmp", ".jpg" })
        benchmark::RegisterBenchmark((std::string("floor: decode 8x8 ") + (suffix + 1)).c_str(), decodeFloor, smallPicture(suffix))
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    for (auto const& picture : pexolin::test::hostilePictures())
        benchmark::RegisterBenchmark((std::string("refuse ") + picture.name).c_str(), refuseHostile, picture.bytes)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    benchmark::RegisterBenchmark("1-bit PNG bomb 23170x23170 by base64", pngBomb)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("floor: decode logo 576x200 PNG", decodeFloor, logoPng())->Unit(benchmark::kMicrosecond)->UseRealTime();
    for (auto const& picture : fewBytesManyPixels())
        benchmark::RegisterBenchmark(("few bytes: " + picture.name).c_str(), decodeAny, picture.bytes)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
