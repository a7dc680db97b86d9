// Latency of POST /preview end to end (HTTP in, ticket rendered to ESC/POS in
// memory, drawn, PNG out) next to GET / on the same server, with 1 and 16
// concurrent keep-alive clients, and the drawing alone in process. The ticket
// is the table order ticket (text, an order list and a QR code). Prints median and p99 per case.
//
//   pexolin-bench-preview [requests-per-client=1000]
//
// Every request goes to 127.0.0.1 only, and every run is bounded in count and time.

#include "BridgeConfig.h"
#include "LoopbackLoad.h"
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

using pexolin::bench::LoadFigures;
using pexolin::bench::summarise;

LoadFigures run(std::uint16_t port, bool preview, unsigned clients, unsigned perClient, Clock::duration budget)
{
    pexolin::bench::HttpRequest request { preview ? http::verb::post : http::verb::get, preview ? "/preview" : "/", 11 };
    if (preview) {
        request.set(http::field::content_type, "application/json");
        request.body() = ticket;
    }
    auto const good = [preview](pexolin::bench::HttpResponse const& response) {
        return response.result_int() == 200
            && (preview ? response[http::field::content_type] == "image/png" && response.body().starts_with("\x89PNG")
                        : response.body() == "server is running!");
    };
    return pexolin::bench::runLoopbackLoad(port, std::move(request), good, clients, perClient, budget);
}

// The same ticket drawn in process: render, interpret, encode.
LoadFigures inProcess(unsigned count)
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
        std::fprintf(stderr, "%s\n", runtime.error().message.c_str());
        return 1;
    }
    pexolin::BridgeConfig config;
    config.address = "127.0.0.1";
    config.port = 0;
    config.transports = pexolin::systemTransports();
    auto bridge = pexolin::Bridge::bind(std::move(config), **runtime);
    if (!bridge) {
        std::fprintf(stderr, "%s\n", bridge.error().message.c_str());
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
