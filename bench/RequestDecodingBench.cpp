// Decoding request bodies: the table order ticket, a 5 MB body that carries one
// base64 image (the common heavy case), and a 5 MB body of numbers in a member
// nobody reads (a hostile one).

#include "JsonCodec.h"

#include "TableOrderTicket.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string const sample = pexolin::test::tableOrderRequest(R"("connection_type":"usb","vendor_id":1208,"product_id":3605)");

// `bytes` counts base64 characters, not image bytes: 5,000,000 of them decode to 3,750,000. Keep
// it a multiple of four, since no padding is added.
std::string withImage(std::size_t bytes)
{
    std::string payload;
    payload.reserve(bytes);
    char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 7 shares no factor with 64, so every 64 characters use the whole alphabet once, and i / 64
    // shifts the next run by one: i = 0 gives A, i = 1 gives H, i = 64 gives B.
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
    // Turns the timing into bytes per second, so the small ticket compares with the 5 MB bodies.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample.size()));
}
BENCHMARK(decodeSample);

void decodeFiveMegabyteImage(benchmark::State& state)
{
    // Built before the loop, so its cost stays out of the timing.
    std::string const body = withImage(5 * 1000 * 1000);
    for (auto _ : state) {
        auto request = pexolin::decodePrintRequest(body);
        // A rejected body could return early and pass for a fast decode.
        if (!request)
            state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(decodeFiveMegabyteImage)->Unit(benchmark::kMillisecond);

void decodeFiveMegabytesOfNumbers(benchmark::State& state)
{
    // The leading 0 lets each ",0" follow a value, so the array stays valid JSON with about 2.5
    // million numbers.
    std::string body = R"({"ticket_data":[],"connection_type":"usb","x":[0)";
    while (body.size() < 5 * 1000 * 1000)
        body += ",0";
    body += "]}";
    for (auto _ : state) {
        auto request = pexolin::decodePrintRequest(body);
        if (!request)
            state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(decodeFiveMegabytesOfNumbers)->Unit(benchmark::kMillisecond);

}

BENCHMARK_MAIN();
