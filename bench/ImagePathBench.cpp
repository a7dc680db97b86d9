// A 1 MP PNG sent as base64: from the request body to the raster command on
// a discarding sink (decode the JSON, decode base64, decode the PNG, reduce
// to black and white, render the ticket), next to decoding that PNG alone.

#include "Base64Text.h"
#include "JsonCodec.h"
#include "RecordingSink.h"
#include "TicketImageSource.h"
#include "TicketRenderer.h"
#include "VipsStartup.h"

#include <benchmark/benchmark.h>

#include <glib.h>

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
        void* data = nullptr;
        std::size_t size = 0;
        image.write_to_buffer(".png", &data, &size);
        std::string bytes(static_cast<char const*>(data), size);
        g_free(data);
        return bytes;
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

}

BENCHMARK_MAIN();
