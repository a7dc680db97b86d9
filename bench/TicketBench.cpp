// Ticket output figures: building a text ticket, the raster command from an
// image file, and the renderer's whole image path against a bare PNG decode.

#include "TicketPrinter.h"
#include "TicketRenderer.h"
#include "VipsStartup.h"

#include "RecordingSink.h"
#include "TableOrderTicket.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace {

using namespace pexolin;

// The elements are built once before the loop, so the timing covers rendering into a sink, not
// making the sample.
void renderTableOrderTicket(benchmark::State& state)
{
    auto const elements = test::tableOrderElements();
    for (auto _ : state) {
        auto result = renderTicket(test::DiscardingSink::open(), elements, {}, 32);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(renderTableOrderTicket);

// A picture with some structure, so that PNG compression behaves as on a logo.
vips::VImage makePicture(int width, int height, int bands)
{
    if (!ensureVipsStarted())
        std::abort();
    auto const xy = vips::VImage::xyz(width, height);
    auto const x = xy.extract_band(0);
    auto const y = xy.extract_band(1);
    // Masking with 255 keeps each value in a byte before the cast, which would otherwise clip
    // large ones to 255. At x 100 and y 60 the second channel is 360 & 255 = 104.
    std::vector<vips::VImage> channels { (x ^ y) & 255, (x * 3 + y) & 255, (y * 5) & 255, ((x + y) / 4) & 255 };
    // Keeps the first `bands` channels, so 3 drops the fourth; `bands` must be 1 to 4.
    channels.resize(bands);
    // The operations only describe a pipeline; copy_memory() runs it, so the pixels are computed
    // here once.
    return vips::VImage::bandjoin(channels)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .copy_memory();
}

// Owns one temporary PNG: written on construction, removed on destruction. The process id in its
// name keeps simultaneous runs apart.
class PictureFile {
public:
    PictureFile(int width, int height, int bands)
        : m_path((std::filesystem::temp_directory_path()
            / ("pexolin-bench-" + std::to_string(::getpid()) + "-" + std::to_string(width) + "x" + std::to_string(height) + ".png"))
                     .string())
    {
        // libvips picks the PNG writer from the path's extension.
        makePicture(width, height, bands).write_to_file(m_path.c_str());
    }
    ~PictureFile() { std::filesystem::remove(m_path); }
    std::string const& path() const { return m_path; }

private:
    std::string m_path;
};

void printRasterImage(benchmark::State& state)
{
    PictureFile const file(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 3);
    auto const options = *RasterOptions::create(144, std::nullopt, RasterScale::Normal);
    for (auto _ : state) {
        // A new printer each time keeps queued commands from piling up across iterations.
        TicketPrinter printer(test::DiscardingSink::open());
        if (!printer.printRasterImage(file.path(), options))
            state.SkipWithError("raster failed");
        benchmark::DoNotOptimize(printer.queuedCommand(1).data());
    }
}
// Wall-clock time is used because libvips may work on threads of its own, whose CPU time the main
// thread's clock misses.
BENCHMARK(printRasterImage)->Args({ 576, 200 })->Args({ 2000, 2000 })->Unit(benchmark::kMillisecond)->UseRealTime();

}

BENCHMARK_MAIN();
