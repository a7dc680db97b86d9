// Latency of POST /preview end to end (HTTP in, ticket rendered to ESC/POS in
// memory, drawn, PNG out) next to GET / on the same server, with 1 and 16
// concurrent keep-alive clients, and the drawing alone in process. The ticket
// is the table order ticket (text, an order list and a QR code). Prints median and p99 per case.
//
//   pexolin-bench-preview [requests-per-client=1000]
//
// Every request goes to 127.0.0.1 only, and every run is bounded in count and time.

#include "BridgeConfig.h"
#include "Runtime.h"
#include "Server.h"
#include "TableOrderTicket.h"
#include "TicketPreview.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

std::string const ticket = pexolin::test::tableOrderRequest(R"("connection_type":"network","ip_address":"127.0.0.1")");

struct Figures {
    double medianUs {};
    double p99Us {};
    std::size_t requests {};
    std::size_t errors {};
};

Figures summarise(std::vector<double> all, std::size_t errors)
{
    Figures figures;
    figures.requests = all.size();
    figures.errors = errors;
    if (all.empty())
        return figures;
    std::sort(all.begin(), all.end());
    figures.medianUs = all[all.size() / 2];
    figures.p99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return figures;
}

Figures run(std::uint16_t port, bool preview, unsigned clients, unsigned perClient, Clock::duration budget)
{
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<std::size_t> errors { 0 };
    auto const deadline = Clock::now() + budget;
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            try {
                boost::asio::io_context io;
                beast::tcp_stream stream(io);
                stream.expires_after(std::chrono::seconds(10));
                stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
                beast::flat_buffer buffer;
                http::request<http::string_body> request { preview ? http::verb::post : http::verb::get, preview ? "/preview" : "/", 11 };
                request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
                if (preview) {
                    request.set(http::field::content_type, "application/json");
                    request.body() = ticket;
                }
                request.prepare_payload();
                for (unsigned i = 0; i < perClient && Clock::now() < deadline; ++i) {
                    auto const start = Clock::now();
                    stream.expires_after(std::chrono::seconds(10));
                    http::write(stream, request);
                    http::response<http::string_body> response;
                    http::read(stream, buffer, response);
                    latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                    bool const good = response.result_int() == 200
                        && (preview ? response[http::field::content_type] == "image/png" && response.body().starts_with("\x89PNG")
                                    : response.body() == "server is running!");
                    if (!good)
                        ++errors;
                }
            } catch (std::exception const&) {
                ++errors;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::vector<double> all;
    for (auto const& l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    return summarise(std::move(all), errors);
}

// The same ticket drawn in process: render, interpret, encode.
Figures inProcess(unsigned count)
{
    auto const elements = pexolin::test::tableOrderElements();
    std::vector<double> times;
    std::size_t errors = 0;
    std::size_t bytes = 0;
    for (unsigned i = 0; i < count; ++i) {
        auto const start = Clock::now();
        auto png = pexolin::previewTicket(elements, {}, 32, pexolin::PaperWidth::Mm80);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!png)
            ++errors;
        else
            bytes = png->size();
    }
    std::printf("in-process PNG size: %zu bytes\n", bytes);
    return summarise(std::move(times), errors);
}

}

int main(int argc, char** argv)
{
    unsigned const perClient = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 1000;

    auto runtime = pexolin::Runtime::build();
    if (!runtime) {
        std::fprintf(stderr, "%s\n", runtime.error().c_str());
        return 1;
    }
    pexolin::BridgeConfig config;
    config.address = "127.0.0.1";
    config.port = 0;
    config.transports = pexolin::systemTransports();
    auto bridge = pexolin::Bridge::bind(std::move(config), **runtime);
    if (!bridge) {
        std::fprintf(stderr, "%s\n", bridge.error().c_str());
        return 1;
    }
    (*bridge)->start();
    auto const port = (*bridge)->port();

    run(port, false, 1, 100, std::chrono::seconds(5));
    run(port, true, 1, 100, std::chrono::seconds(5));

    std::printf("%-16s %8s %10s %12s %12s %7s\n", "case", "clients", "requests", "median (us)", "p99 (us)", "errors");
    auto const drawn = inProcess(perClient);
    std::printf("%-16s %8u %10zu %12.1f %12.1f %7zu\n", "draw in process", 1u, drawn.requests, drawn.medianUs, drawn.p99Us, drawn.errors);
    for (unsigned clients : { 1u, 16u }) {
        auto const root = run(port, false, clients, perClient, std::chrono::seconds(20));
        std::printf("%-16s %8u %10zu %12.1f %12.1f %7zu\n", "GET /", clients, root.requests, root.medianUs, root.p99Us, root.errors);
        auto const preview = run(port, true, clients, perClient, std::chrono::seconds(20));
        std::printf("%-16s %8u %10zu %12.1f %12.1f %7zu\n", "POST /preview", clients, preview.requests, preview.medianUs, preview.p99Us,
            preview.errors);
        std::printf("%-16s %8u  median / GET median = %.2f\n", "", clients, preview.medianUs / root.medianUs);
    }
    (*bridge)->stop();
    (*runtime)->stop();
    (*runtime)->join();
    return 0;
}
