// Tickets with pictures end to end over HTTP (request in, ESC/POS out to a
// loopback printer, reply back), next to a bare decode of the same PNG with the
// same decoder and a plain text ticket in the same run: pictures never seen
// (the same PNG with a text chunk of its own each time), the same logo again
// by base64 and by url (fresh by max-age; with only an ETag, so one 304 each
// time, next to a bare conditional GET answered 304); then a thousand
// different logos in a row against the bound of kept pictures, body intake,
// and picture bombs.
//
//   pexolin-bench-pictures [requests-per-case=30]
//
// Every request goes to 127.0.0.1 only; every loop is bounded in count and time.

#include "BridgeConfig.h"
#include "HttpFetch.h"
#include "PictureCache.h"
#include "Runtime.h"
#include "Server.h"
#include "VipsStartup.h"

#include "Base64Text.h"
#include "DeflatedPng.h"
#include "FakeImageServer.h"
#include "LeanPrinter.h"
#include "VipsPictures.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <spng.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// A logo or photo of the kind tickets carry: transparent background, a grey
// ramp, a half-transparent band, a soft-edged disc, a checkerboard corner and
// a little noise, as an RGBA PNG at libvips' default compression.
std::string picturePng(int width, int height)
{
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4, 0);
    std::mt19937 random(42);
    double const cx = width * 0.6, cy = height * 0.5, radius = std::min(width, height) * 0.35;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
            int const noise = static_cast<int>(random() % 41) - 20;
            auto const put = [&](int grey, int alpha) {
                p[0] = p[1] = p[2] = static_cast<std::uint8_t>(std::clamp(grey + noise, 0, 255));
                p[3] = static_cast<std::uint8_t>(alpha);
            };
            if (x < width / 3)
                put(x * 255 / (width / 3), 255); // grey ramp
            double const d = std::hypot(x - cx, y - cy);
            if (d < radius + 8)
                put(40, static_cast<int>(std::clamp((radius + 8 - d) * 32, 0.0, 255.0))); // soft-edged disc
            if (y > height * 3 / 4)
                put(90, 128); // half-transparent band
            if (x > width * 7 / 8 && y < height / 4)
                put(((x / 8 + y / 8) % 2) * 255, 255); // checkerboard
        }
    }
    auto image = vips::VImage::new_from_memory(rgba.data(), rgba.size(), width, height, 4, VIPS_FORMAT_UCHAR)
                     .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return pexolin::test::save(image, ".png");
}

// The same picture as other bytes: a text chunk right after the header.
std::string withComment(std::string const& png, unsigned number)
{
    std::size_t const afterHeader = 8 + 4 + 4 + 13 + 4;
    return png.substr(0, afterHeader) + pexolin::test::pngChunk("tEXt", std::string("Comment", 8) + std::to_string(number))
        + png.substr(afterHeader);
}

// 23170 × 23170 at one bit per pixel, all zero: 537 MB of grey from ~100 KB.
std::string bombPng()
{
    std::uint32_t const side = 23170;
    return pexolin::test::blankPng(side, 1, 0, false, (side + 7) / 8);
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template<typename Work>
double medianMs(unsigned count, Work&& work)
{
    std::vector<double> times;
    auto const deadline = Clock::now() + std::chrono::seconds(60);
    for (unsigned i = 0; i < count && Clock::now() < deadline; ++i) {
        auto const start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return median(times);
}

struct Paired {
    double work;  // median, ms
    double floor; // median, ms
    double ratio; // median of work / floor, pair by pair
};

// A case and its floor measured in turns, so that a machine busy with other
// work slows both alike.
template<typename Floor, typename Work>
Paired pairedMs(unsigned count, Floor&& floor, Work&& work)
{
    std::vector<double> works, floors, ratios;
    auto const deadline = Clock::now() + std::chrono::seconds(120);
    for (unsigned i = 0; i < count && Clock::now() < deadline; ++i) {
        auto const start = Clock::now();
        floor();
        auto const middle = Clock::now();
        work();
        auto const end = Clock::now();
        floors.push_back(std::chrono::duration<double, std::milli>(middle - start).count());
        works.push_back(std::chrono::duration<double, std::milli>(end - middle).count());
        ratios.push_back(works.back() / floors.back());
    }
    return { median(works), median(floors), median(ratios) };
}

// The decoder the bridge uses for PNG, decoding the whole picture to RGBA into
// memory that is reused: fresh pages would make the floor the kernel's.
void bareSpngDecode(std::string const& png)
{
    spng_ctx* context = spng_ctx_new(0);
    spng_set_png_buffer(context, png.data(), png.size());
    std::size_t size = 0;
    spng_decoded_image_size(context, SPNG_FMT_RGBA8, &size);
    static std::vector<std::uint8_t> pixels;
    pixels.resize(size);
    if (spng_decode_image(context, pixels.data(), pixels.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0)
        std::abort();
    spng_ctx_free(context);
}

void bareVipsDecode(std::string const& png)
{
    auto const image = vips::VImage::new_from_buffer(png.data(), png.size(), "").copy_memory();
    if (image.width() <= 0)
        std::abort();
}

class Client {
public:
    explicit Client(std::uint16_t port)
        : m_stream(m_io)
        , m_port(port)
    {
        m_stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    }

    // The request object is kept: assigning a body of the size the last one
    // had reuses its memory, so the client's own page faults stay out of the
    // figures.
    std::string post(std::string const& target, std::string const& body)
    {
        auto& request = m_request;
        request.clear();
        request.method(body.empty() ? http::verb::get : http::verb::post);
        request.target(target);
        request.version(11);
        request.set(http::field::host, "127.0.0.1:" + std::to_string(m_port));
        if (!body.empty())
            request.set(http::field::content_type, "application/json");
        request.body().assign(body);
        request.prepare_payload();
        m_stream.expires_after(std::chrono::seconds(60));
        http::write(m_stream, request);
        http::response<http::string_body> response;
        http::read(m_stream, m_buffer, response);
        return response.body();
    }

private:
    boost::asio::io_context m_io;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    http::request<http::string_body> m_request;
    std::uint16_t m_port;
};

std::size_t statusKb(char const* field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field))
            return std::stoull(line.substr(std::string_view(field).size()));
    return 0;
}

std::string imageTicket(std::string const& imageMember)
{
    return R"({"ticket_data":[{"type":"text","text":"Mesa 4"},{"type":"image",)" + imageMember
        + R"(},{"type":"qrCode","content":"17"}],"connection_type":"network","ip_address":"127.0.0.1"})";
}

}

int main(int argc, char** argv)
{
    unsigned const count = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 30;
    if (!pexolin::ensureVipsStarted())
        return 1;
    // The bridge never loads PNG through libvips; the reference decode here does.
    vips_operation_block_set("VipsForeignLoadPngBuffer", FALSE);
    auto printer = pexolin::bench::LeanPrinter::start();
    pexolin::test::FakeImageServer images(pexolin::test::FakeImageServer::KeepAlive::Yes);
    std::string const logo = picturePng(576, 200);
    std::string const photo = picturePng(1000, 1000);
    images.set("/logo.png", { 200, "image/png", logo });
    images.set("/photo.png", { 200, "image/png", photo });
    images.set("/fresh/logo.png", { 200, "image/png", logo, false, false, { { "Cache-Control", "max-age=3600" } } });
    images.set("/etag/logo.png", { 200, "image/png", logo, false, false, {}, "\"logo-1\"" });

    auto runtime = pexolin::Runtime::build();
    if (!runtime)
        return 1;
    pexolin::BridgeConfig config;
    config.address = "127.0.0.1";
    config.port = 0;
    config.transports = pexolin::systemTransports();
    config.networkPrinterPort = printer.port;
    auto bridge = pexolin::Bridge::bind(std::move(config), **runtime);
    if (!bridge)
        return 1;
    (*bridge)->start();
    auto const port = (*bridge)->port();
    Client client(port);

    auto const expectPrinted = [](std::string const& reply) {
        if (reply.find("Printed successfully") == std::string::npos) {
            std::fprintf(stderr, "unexpected reply: %s\n", reply.substr(0, 200).c_str());
            std::exit(1);
        }
    };
    auto const byUrl = [&](std::string const& path) { return imageTicket(R"("url":")" + images.url(path) + R"(")"); };
    auto const byBase64 = [](std::string const& png) {
        return imageTicket(R"("base64_data":"data:image/png;base64,)" + pexolin::test::encodeBase64(png) + R"(")");
    };
    // Pictures never seen: every request carries other bytes, made before the clock runs.
    unsigned serial = 0;
    auto const neverSeen = [&](std::string const& png, bool url) {
        std::vector<std::string> bodies;
        for (unsigned i = 0; i < count; ++i) {
            std::string const variant = withComment(png, ++serial);
            if (url) {
                std::string const path = "/new/" + std::to_string(serial) + ".png";
                images.set(path, { 200, "image/png", variant });
                bodies.push_back(byUrl(path));
            } else {
                bodies.push_back(byBase64(variant));
            }
        }
        return bodies;
    };
    auto const print = [&](std::string const& body) { expectPrinted(client.post("/print", body)); };

    std::printf("fixtures: logo 576x200 PNG %zu bytes, photo 1000x1000 PNG %zu bytes\n", logo.size(), photo.size());
    std::printf("each case is measured in turns with its floor; the ratio is the median of the pairs' ratios\n\n");
    std::printf("%-44s %12s %12s %8s\n", "case", "median (ms)", "floor (ms)", "ratio");
    auto const row = [](std::string const& name, Paired const& figures, char const* floor) {
        std::printf("%-44s %12.3f %12.3f %8.2f   x %s\n", name.c_str(), figures.work, figures.floor, figures.ratio, floor);
    };

    double const getRoot = medianMs(count * 10, [&] { client.post("/", ""); });
    std::printf("%-44s %12.3f\n", "GET /", getRoot);
    std::string const text
        = R"({"ticket_data":[{"type":"text","text":"Mesa 4"},{"type":"qrCode","content":"17"}],"connection_type":"network","ip_address":"127.0.0.1"})";
    std::printf("%-44s %12.3f\n", "text ticket", medianMs(count * 10, [&] { print(text); }));

    struct Case {
        char const* name;
        std::string const* png;
        std::string path;
    } const cases[] = { { "576x200", &logo, "/logo.png" }, { "1000x1000", &photo, "/photo.png" } };
    for (auto const& c : cases) {
        std::printf(
            "%-44s %12.3f\n", (std::string("bare decode (libvips) ") + c.name).c_str(), medianMs(count, [&] { bareVipsDecode(*c.png); }));
        auto const bareDecode = [&] { bareSpngDecode(*c.png); };
        for (bool const url : { true, false }) {
            auto const bodies = neverSeen(*c.png, url);
            std::size_t next = 0;
            row(std::string("ticket + ") + c.name + " never seen, by " + (url ? "url" : "base64"),
                pairedMs(count, bareDecode, [&] { print(bodies[next++]); }), "bare decode (libspng)");
        }
        std::string const againByUrl = byUrl(c.path);
        print(againByUrl);
        row(std::string("ticket + ") + c.name + " again, by url without caching", pairedMs(count, bareDecode, [&] { print(againByUrl); }),
            "bare decode (libspng)");
    }

    // The same logo again: the floor is the ticket it would be without
    // reuse, the text ticket, or the text ticket and one GET answered 304.
    auto const fresh = byUrl("/fresh/logo.png");
    auto const revalidated = byUrl("/etag/logo.png");
    auto const base64Again = byBase64(logo);
    for (auto const& body : { fresh, revalidated, base64Again })
        print(body);
    std::printf("\n");
    auto const newLogos = neverSeen(logo, false);
    std::size_t next = 0;
    row("ticket + 576x200 again, by base64",
        pairedMs(
            count, [&] { print(newLogos[next++]); }, [&] { print(base64Again); }),
        "never seen, by base64");
    row("ticket + 576x200 again, url with max-age",
        pairedMs(
            count * 10, [&] { print(text); }, [&] { print(fresh); }),
        "text ticket");
    pexolin::HttpHeaders const ifNoneMatch { { "If-None-Match", "\"logo-1\"" } };
    auto const bare304 = [&] {
        auto reply = pexolin::httpGet(images.url("/etag/logo.png"), {}, ifNoneMatch);
        if (!reply || reply->status != 304)
            std::exit(1);
    };
    auto const etag = pairedMs(
        count * 10,
        [&] {
            print(text);
            bare304();
        },
        [&] { print(revalidated); });
    row("ticket + 576x200 again, url with ETag (304)", etag, "text ticket + bare GET answered 304");
    std::printf("%-44s %+12.3f\n", "  the same, over its floor (ms)", etag.work - etag.floor);

    // A thousand different logos in a row, by base64: what is kept stays
    // within its bound, and the process grows by no more than that.
    std::size_t const keptBound = pexolin::PictureCache::Bounds {}.totalBytes;
    std::size_t const rssBeforeLogos = statusKb("VmRSS:");
    auto const logosStart = Clock::now();
    std::size_t largestKept = 0;
    for (unsigned i = 0; i < 1000 && Clock::now() - logosStart < std::chrono::seconds(120); ++i) {
        expectPrinted(client.post("/print", byBase64(withComment(logo, ++serial))));
        largestKept = std::max(largestKept, pexolin::PictureCache::process().keptBytes());
    }
    std::printf("%-44s %12.3f   kept at most %.1f MiB of the %.0f MiB bound, RSS %+.1f MiB\n", "1000 different logos by base64 (total, s)",
        std::chrono::duration<double>(Clock::now() - logosStart).count(), largestKept / 1048576.0, keptBound / 1048576.0,
        (static_cast<double>(statusKb("VmRSS:")) - static_cast<double>(rssBeforeLogos)) / 1024.0);

    // Intake: a 10 MB body read and decoded into the records; the reply
    // comes from the connection type, which is checked after decoding.
    std::string const big = R"({"ticket_data":[],"connection_type":"bogus","pad":")" + std::string(10'000'000, 'A') + R"("})";
    double const intake = medianMs(count, [&] { client.post("/print", big); });
    std::printf("\n%-44s %12.3f   (%.0f MB/s)\n", "10 MB body, read + decoded", intake, big.size() / intake / 1000.0);

    // Bombs: one alone, then 16 at once while GET / keeps being asked.
    std::string const bomb = imageTicket(R"("base64_data":")" + pexolin::test::encodeBase64(bombPng()) + R"(")");
    std::size_t const rssBefore = statusKb("VmRSS:");
    std::size_t const peakBefore = statusKb("VmHWM:");
    double const oneBomb = medianMs(3, [&] { expectPrinted(client.post("/print", bomb)); });
    std::printf("%-44s %12.3f   body %zu bytes, peak RSS growth %zu MB\n", "one picture bomb", oneBomb, bomb.size(),
        (statusKb("VmHWM:") - std::max(peakBefore, rssBefore)) / 1024);

    std::atomic<bool> bombing { true };
    std::vector<double> probes;
    std::thread prober([&] {
        Client probe(port);
        auto const deadline = Clock::now() + std::chrono::seconds(120);
        while (bombing && Clock::now() < deadline) {
            auto const start = Clock::now();
            probe.post("/", "");
            probes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto const start = Clock::now();
    std::vector<std::thread> bombers;
    std::atomic<unsigned> printed { 0 };
    for (int i = 0; i < 16; ++i)
        bombers.emplace_back([&] {
            Client bomber(port);
            if (bomber.post("/print", bomb).find("Printed successfully") != std::string::npos)
                ++printed;
        });
    for (auto& b : bombers)
        b.join();
    double const allBombs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    bombing = false;
    prober.join();
    std::sort(probes.begin(), probes.end());
    std::printf("%-44s %12.3f   %u printed, process peak RSS %zu MB, GET / during: median %.2f ms, max %.2f ms (%zu probes)\n",
        "16 picture bombs at once (total)", allBombs, printed.load(), statusKb("VmHWM:") / 1024, median(probes),
        probes.empty() ? 0.0 : probes.back(), probes.size());

    (*bridge)->stop();
    (*runtime)->stop();
    (*runtime)->join();
    return 0;
}
