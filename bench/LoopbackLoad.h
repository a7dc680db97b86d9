#pragma once

// Keep-alive HTTP clients against a bridge on 127.0.0.1, for the latency
// benchmarks: each client sends the same request over and over, bounded in
// count and in time, and the figures are the median and p99 of all replies.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace pexolin::bench {

struct LoadFigures {
    double medianUs {};
    double p99Us {};
    std::size_t requests {};
    std::size_t errors {};
};

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The median and p99 of the latencies, in microseconds.
inline LoadFigures summarise(std::vector<double> latenciesUs, std::size_t errors)
{
    LoadFigures figures;
    figures.requests = latenciesUs.size();
    figures.errors = errors;
    if (latenciesUs.empty())
        return figures;
    std::sort(latenciesUs.begin(), latenciesUs.end());
    figures.medianUs = latenciesUs[latenciesUs.size() / 2];
    figures.p99Us = latenciesUs[std::min(latenciesUs.size() - 1, latenciesUs.size() * 99 / 100)];
    return figures;
}

// `clients` connections to 127.0.0.1:`port`, each sending `request` up to
// `perClient` times until `budget` has passed. A reply that `good` refuses,
// or a connection that breaks, counts as an error.
inline LoadFigures runLoopbackLoad(std::uint16_t port, HttpRequest request, std::function<bool(HttpResponse const&)> const& good,
    unsigned clients, unsigned perClient, std::chrono::steady_clock::duration budget)
{
    namespace beast = boost::beast;
    namespace http = beast::http;
    using Clock = std::chrono::steady_clock;

    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.prepare_payload();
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
                for (unsigned i = 0; i < perClient && Clock::now() < deadline; ++i) {
                    auto const start = Clock::now();
                    stream.expires_after(std::chrono::seconds(10));
                    http::write(stream, request);
                    HttpResponse response;
                    http::read(stream, buffer, response);
                    latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                    if (!good(response))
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

}
