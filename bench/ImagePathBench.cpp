// A 1 MP PNG sent as base64: from the request body to the raster command on
// a discarding sink (decode the JSON, decode base64, decode the PNG, reduce
// to black and white, render the ticket), next to decoding that PNG alone.
//
// Then the refusal of hostile pictures (tiny files whose headers claim a huge
// canvas), each beside the floor of decoding a real 8 × 8 picture of its
// format the same way, and the 1-bit PNG bomb that is within the bound and
// streams: time per picture and the peak resident growth of the whole run.

#include "Base64Text.h"
#include "DeflatedPng.h"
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
            state.SkipWithError(decoded.error().c_str());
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

}

int main(int argc, char** argv)
{
    if (!pexolin::ensureVipsStarted())
        return 1;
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

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
