// A network printer shared and slow, end to end through the bridge:
//
// - "ten tills": ten keep-alive clients print text tickets to one printer
//   that serves one connection at a time and spends a fixed time on each
//   ticket. The figure is the tickets the printer finished per second; its
//   floor is the same printer fed directly by ten raw TCP clients in the
//   same run (what the printer allows). Target: within 10 %.
// - "picture end": one picture ticket at a time to a printer that reads at a
//   thermal printer's pace, once with a 4 KiB receive buffer and once with the
//   system's large one. The figure is the delay from the printer reading the
//   ticket's last byte to the client holding the reply; the large buffer's is
//   the floor. Target: small ≤ 2 × large.
//
//   pexolin-bench-shared-printer [tickets-per-till=10] [pictures=10]
//
// Every request goes to 127.0.0.1 only, and every run is bounded in count and time.

#include "BridgeConfig.h"
#include "Runtime.h"
#include "Server.h"

#include "Base64Text.h"
#include "DeflatedPng.h"
#include "LoopbackLoad.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What the printer tells the benchmark of each connection it finished.
struct Finished {
    std::int64_t lastReadNs {};
    std::uint64_t bytes {};
};

// A printer in a process of its own: one connection at a time, in order of
// arrival, as port-9100 interfaces do; status queries answered "ready" as
// they are read; `readChunk` bytes every `readPause` (0: as they come); then
// `perTicket` of printing after the client's end of stream, before it closes
// and takes the next connection. Each finished connection is reported on a pipe.
struct PacedPrinter {
    struct Pace {
        int receiveBuffer { 0 };
        std::size_t readChunk { 65536 };
        std::chrono::microseconds readPause { 0 };
        std::chrono::microseconds perTicket { 0 };
    };

    pid_t pid {};
    std::uint16_t port {};
    int reports { -1 };

    static PacedPrinter start(Pace pace)
    {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (pace.receiveBuffer > 0)
            ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &pace.receiveBuffer, sizeof pace.receiveBuffer);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, SOMAXCONN) != 0)
            std::abort();
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
            std::abort();
        PacedPrinter printer { ::fork(), ntohs(address.sin_port), pipeEnds[0] };
        if (printer.pid == 0) {
            ::close(pipeEnds[0]);
            serve(listener, pipeEnds[1], pace);
            ::_exit(0);
        }
        ::close(pipeEnds[1]);
        ::close(listener);
        return printer;
    }

    // The next finished connection, or nothing within `timeout`.
    std::optional<Finished> next(std::chrono::milliseconds timeout) const
    {
        pollfd ready { reports, POLLIN, 0 };
        Finished finished;
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0 || ::read(reports, &finished, sizeof finished) != sizeof finished)
            return std::nullopt;
        return finished;
    }

    ~PacedPrinter()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            ::close(reports);
        }
    }

private:
    static void serve(int listener, int reports, Pace const& pace)
    {
        // Bounded: the child ends by itself when the benchmark is long gone.
        auto const deadline = Clock::now() + std::chrono::minutes(5);
        std::vector<char> buffer(65536);
        while (Clock::now() < deadline) {
            pollfd ready { listener, POLLIN, 0 };
            if (::poll(&ready, 1, 1000) <= 0)
                continue;
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            Finished finished;
            for (ssize_t n; (n = ::read(fd, buffer.data(), std::min(buffer.size(), pace.readChunk))) > 0;) {
                finished.lastReadNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
                finished.bytes += static_cast<std::uint64_t>(n);
                std::string answers;
                for (ssize_t i = 0; i + 1 < n; ++i)
                    if (buffer[i] == 0x10 && buffer[i + 1] == 0x04)
                        answers += '\x12';
                if (!answers.empty() && ::write(fd, answers.data(), answers.size()) < 0)
                    break;
                if (pace.readPause.count() > 0)
                    std::this_thread::sleep_for(pace.readPause);
            }
            if (pace.perTicket.count() > 0)
                std::this_thread::sleep_for(pace.perTicket);
            ::close(fd);
            if (::write(reports, &finished, sizeof finished) != sizeof finished)
                return;
        }
    }
};

struct Bridge {
    std::unique_ptr<pexolin::Runtime> runtime;
    std::shared_ptr<pexolin::Bridge> bridge;

    explicit Bridge(std::uint16_t printerPort)
    {
        auto built = pexolin::Runtime::build();
        if (!built)
            std::abort();
        runtime = std::move(*built);
        pexolin::BridgeConfig config;
        config.address = "127.0.0.1";
        config.port = 0;
        config.transports = pexolin::systemTransports();
        config.networkPrinterPort = printerPort;
        auto bound = pexolin::Bridge::bind(std::move(config), *runtime);
        if (!bound)
            std::abort();
        bridge = std::move(*bound);
        bridge->start();
    }

    ~Bridge()
    {
        bridge->stop();
        runtime->stop();
        runtime->join();
    }
};

pexolin::bench::HttpRequest printRequest(std::string body)
{
    namespace http = boost::beast::http;
    pexolin::bench::HttpRequest request { http::verb::post, "/print", 11 };
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(body);
    return request;
}

bool printed(pexolin::bench::HttpResponse const& response)
{
    return response.result_int() == 200 && response.body().find("Printed successfully") != std::string::npos;
}

std::string const textTicket = R"({"ticket_data":[{"type":"text","text":"Mesa 4"}],"connection_type":"network","ip_address":"127.0.0.1"})";

// What ten raw clients get through the printer: tickets per second.
double directThroughput(PacedPrinter const& printer, unsigned tills, unsigned perTill)
{
    // The bridge's bytes for the text ticket, near enough: the printer's time does not depend on them.
    std::string const ticket = "\x10\x04\x01\x1b@\x1bt\x13Mesa 4\x1b"
                               "d\x01\x1dVA";
    auto const start = Clock::now();
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < tills; ++t) {
        threads.emplace_back([&] {
            for (unsigned i = 0; i < perTill; ++i) {
                int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address {};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                address.sin_port = htons(printer.port);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                    && ::send(fd, ticket.data(), ticket.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ticket.size())) {
                    ::shutdown(fd, SHUT_WR);
                    char sink[64];
                    pollfd ready { fd, POLLIN, 0 };
                    while (::poll(&ready, 1, 20000) > 0 && ::read(fd, sink, sizeof sink) > 0) { }
                }
                ::close(fd);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    unsigned finished = 0;
    while (finished < tills * perTill && printer.next(std::chrono::seconds(20)))
        ++finished;
    return finished / std::chrono::duration<double>(Clock::now() - start).count();
}

double bridgeThroughput(PacedPrinter const& printer, unsigned tills, unsigned perTill, std::size_t& errors)
{
    Bridge bridge(printer.port);
    auto const start = Clock::now();
    auto const figures = pexolin::bench::runLoopbackLoad(
        bridge.bridge->port(), printRequest(textTicket), printed, tills, perTill, std::chrono::seconds(60));
    errors = figures.errors;
    unsigned finished = 0;
    while (finished < figures.requests && printer.next(std::chrono::seconds(20)))
        ++finished;
    return finished / std::chrono::duration<double>(Clock::now() - start).count();
}

// A chequered picture 144 dots wide (the width tickets print pictures at)
// and 2400 high, a long coupon: some 42 KiB of raster for the printer.
std::string pictureTicket()
{
    std::uint32_t const width = 144;
    std::uint32_t const height = 2400;
    auto const png = pexolin::test::pngFile(pexolin::test::pngHeader(width, height, 8, 0, false),
        pexolin::test::deflatedRows(height, width + 1, [](std::uint32_t y, std::string& row) {
            row[0] = 0;
            for (std::uint32_t x = 0; x < width; ++x)
                row[1 + x] = ((x / 16 + y / 16) % 2) ? '\xff' : '\0';
        }));
    return R"({"ticket_data":[{"type":"image","base64_data":"data:image/png;base64,)" + pexolin::test::encodeBase64(png)
        + R"("}],"connection_type":"network","ip_address":"127.0.0.1"})";
}

// The median delay, in microseconds, from the printer's reading the last byte to the reply.
double pictureEndDelayUs(int receiveBuffer, unsigned pictures, std::size_t& errors, std::uint64_t& bytes)
{
    // 1 KiB every 4 ms: some 250 KiB/s, a fast thermal head.
    auto printer = PacedPrinter::start({ .receiveBuffer = receiveBuffer, .readChunk = 1024, .readPause = std::chrono::milliseconds(4) });
    Bridge bridge(printer.port);
    auto const request = printRequest(pictureTicket());
    std::vector<double> delays;
    for (unsigned i = 0; i < pictures; ++i) {
        auto const figures = pexolin::bench::runLoopbackLoad(bridge.bridge->port(), request, printed, 1, 1, std::chrono::seconds(30));
        auto const replied = Clock::now();
        errors += figures.errors;
        auto const finished = printer.next(std::chrono::seconds(10));
        if (!finished) {
            ++errors;
            continue;
        }
        bytes = finished->bytes;
        auto const lastRead = Clock::time_point(std::chrono::nanoseconds(finished->lastReadNs));
        delays.push_back(std::chrono::duration<double, std::micro>(replied - lastRead).count());
    }
    if (delays.empty())
        return -1;
    std::sort(delays.begin(), delays.end());
    return delays[delays.size() / 2];
}

}

int main(int argc, char** argv)
{
    unsigned const perTill = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 10;
    unsigned const pictures = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 10;
    unsigned const tills = 10;
    auto const perTicket = std::chrono::milliseconds(20);

    {
        auto direct = PacedPrinter::start({ .perTicket = perTicket });
        double const floor = directThroughput(direct, tills, perTill);
        auto shared = PacedPrinter::start({ .perTicket = perTicket });
        std::size_t errors = 0;
        double const through = bridgeThroughput(shared, tills, perTill, errors);
        std::printf("ten tills, %u tickets, printer 20 ms a ticket, one connection at a time\n", tills * perTill);
        std::printf("  direct (floor) %8.1f tickets/s\n", floor);
        std::printf("  via bridge     %8.1f tickets/s  errors %zu  bridge / direct = %.3f\n", through, errors, through / floor);
    }
    {
        std::size_t smallErrors = 0;
        std::size_t largeErrors = 0;
        std::uint64_t smallBytes = 0;
        std::uint64_t largeBytes = 0;
        double const large = pictureEndDelayUs(0, pictures, largeErrors, largeBytes);
        double const small = pictureEndDelayUs(4096, pictures, smallErrors, smallBytes);
        std::printf("picture end: last byte read by the printer to the reply, median of %u, %llu bytes a ticket\n", pictures,
            static_cast<unsigned long long>(smallBytes));
        std::printf("  large buffer (floor) %10.1f us  errors %zu\n", large, largeErrors);
        std::printf("  4 KiB buffer         %10.1f us  errors %zu  small / large = %.2f\n", small, smallErrors, small / large);
    }
    return 0;
}
