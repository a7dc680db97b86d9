// Decoding request bodies: the sample ticket, and a 5 MB body that carries
// one base64 image (the common heavy case).

#include "JsonCodec.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string const sample = R"({"ticket_data":[{"type":"heading1","text":"Mesa 4","format":["center"]},{"type":"listOrders","orders":[{"text":"Café","quantity":2,"price":1.5,"total":3,"description":["sin azúcar"]}]},{"type":"newLine"},{"type":"qrCode","content":"17"}],"connection_type":"usb","vendor_id":1208,"product_id":3605})";

std::string withImage(std::size_t bytes)
{
    std::string payload;
    payload.reserve(bytes);
    char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < bytes; ++i)
        payload += alphabet[(i * 7 + i / 64) % 64];
    return R"({"ticket_data":[{"type":"heading1","text":"Mesa 4"},{"type":"image","base64_data":"data:image/png;base64,)" + payload
        + R"("}],"connection_type":"network","ip_address":"127.0.0.1"})";
}

void decodeSample(benchmark::State& state)
{
    for (auto _ : state) {
        auto request = pexolin::decodePrintRequest(sample);
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample.size()));
}
BENCHMARK(decodeSample);

void decodeFiveMegabyteImage(benchmark::State& state)
{
    std::string const body = withImage(5 * 1000 * 1000);
    for (auto _ : state) {
        auto request = pexolin::decodePrintRequest(body);
        if (!request)
            state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(decodeFiveMegabyteImage)->Unit(benchmark::kMillisecond);

}

BENCHMARK_MAIN();
