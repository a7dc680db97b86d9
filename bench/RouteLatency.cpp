// Latency of POST /open-drawer, POST /print and POST /printer-status end to end (HTTP in, ESC/POS
// out to a loopback fake network printer, reply back) next to GET / on the
// same server, with 1 and 16 concurrent keep-alive clients. Prints median and
// p99 per case. The ticket is the table order ticket. A
// status read makes four round trips to the printer; their floor, one 1-byte
// round trip on a loopback TCP connection, is measured in the same run.
// A print asks the printer's status first: "print text" sends a one-line
// ticket to a printer that answers, "print silent" the same ticket to one
// that never answers and that the bridge has learnt not to ask (the
// question's cost is the difference).
//
//   pexolin-bench-routes [requests-per-client=500]
//
// Every request goes to 127.0.0.1 only, and every run is bounded in count and time.

#include "BridgeConfig.h"
#include "Runtime.h"
#include "Server.h"

#include "LeanPrinter.h"
#include "LoopbackLoad.h"
#include "TableOrderTicket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

enum class Route {
    Root,
    Drawer,
    Print,
    Status,
    PrintText,
    PrintTextSilent,
};

char const* nameOf(Route route)
{
    switch (route) {
    case Route::Root:
        return "GET /";
    case Route::Drawer:
        return "POST drawer";
    case Route::Print:
        return "POST print";
    case Route::Status:
        return "POST status";
    case Route::PrintText:
        return "POST print text";
    case Route::PrintTextSilent:
        return "print silent";
    }
    return "";
}

std::string const ticket = pexolin::test::tableOrderRequest(R"("connection_type":"network","ip_address":"127.0.0.1")");
// 127.0.0.2 stands for the printer that never answers status (see main).
std::string textTicket(char const* host)
{
    return std::string(R"({"ticket_data":[{"type":"text","text":"Mesa 4"}],"connection_type":"network","ip_address":")") + host + R"("})";
}

using pexolin::bench::LoadFigures;

LoadFigures run(std::uint16_t port, Route route, unsigned clients, unsigned perClient, Clock::duration budget)
{
    bool const post = route != Route::Root;
    bool const printsText = route == Route::PrintText || route == Route::PrintTextSilent;
    char const* target = route == Route::Drawer ? "/open-drawer"
        : route == Route::Print || printsText   ? "/print"
        : route == Route::Status                ? "/printer-status"
                                                : "/";
    pexolin::bench::HttpRequest request { post ? http::verb::post : http::verb::get, target, 11 };
    if (post)
        request.set(http::field::content_type, "application/json");
    if (route == Route::Drawer || route == Route::Status)
        request.body() = R"({"connection_type":"network","ip_address":"127.0.0.1"})";
    if (route == Route::Print)
        request.body() = ticket;
    if (printsText)
        request.body() = textTicket(route == Route::PrintText ? "127.0.0.1" : "127.0.0.2");
    std::string const expected = route == Route::Drawer ? "Drawer opened successfully"
        : route == Route::Print || printsText           ? "Printed successfully"
        : route == Route::Status                        ? "Printer status read"
                                                        : "server is running!";
    auto const good = [&](pexolin::bench::HttpResponse const& response) {
        return response.result_int() == 200 && response.body().find(expected) != std::string::npos;
    };
    return pexolin::bench::runLoopbackLoad(port, std::move(request), good, clients, perClient, budget);
}

// The median of `count` 1-byte round trips (DLE EOT 1 out, one status byte
// back) on one loopback TCP connection to the printer: the floor under each of
// a status read's four exchanges.
double roundTripMedianUs(std::uint16_t port, unsigned count)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    std::vector<double> times;
    unsigned char const query[] = { 0x10, 0x04, 0x01 };
    for (unsigned i = 0; i < count; ++i) {
        auto const start = Clock::now();
        if (::send(fd, query, sizeof query, MSG_NOSIGNAL) != sizeof query)
            break;
        pollfd ready { fd, POLLIN, 0 };
        unsigned char answer {};
        if (::poll(&ready, 1, 1000) <= 0 || ::recv(fd, &answer, 1, 0) != 1)
            break;
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::close(fd);
    if (times.empty())
        return -1;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}

int main(int argc, char** argv)
{
    unsigned const perClient = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 500;
    auto printer = pexolin::bench::LeanPrinter::start();
    auto silentPrinter = pexolin::bench::LeanPrinter::start(pexolin::bench::LeanPrinter::Status::Unanswered);

    auto runtime = pexolin::Runtime::build();
    if (!runtime) {
        std::fprintf(stderr, "%s\n", runtime.error().message.c_str());
        return 1;
    }
    pexolin::BridgeConfig config;
    config.address = "127.0.0.1";
    config.port = 0;
    config.transports = pexolin::systemTransports();
    config.networkPrinterPort = printer.port;
    // Both printers listen on 127.0.0.1; the host names which one a ticket is for.
    config.transports.openNetwork = [open = config.transports.openNetwork, silentPort = silentPrinter.port](
                                        std::string const& host, std::uint16_t port, std::optional<std::chrono::milliseconds> timeout) {
        if (host == "127.0.0.2")
            return open("127.0.0.1", silentPort, timeout);
        return open(host, port, timeout);
    };
    auto bridge = pexolin::Bridge::bind(std::move(config), **runtime);
    if (!bridge) {
        std::fprintf(stderr, "%s\n", bridge.error().message.c_str());
        return 1;
    }
    (*bridge)->start();

    // Warm up every route once; the silent printer's first tickets wait out
    // the question until it stayed silent through a few, and the bridge
    // remembers it for minutes.
    auto const routes = { Route::Root, Route::Drawer, Route::Print, Route::Status, Route::PrintText, Route::PrintTextSilent };
    for (auto route : routes)
        run((*bridge)->port(), route, 1, 50, std::chrono::seconds(5));

    std::printf("%-16s %8s %10s %12s %12s %7s\n", "route", "clients", "requests", "median (us)", "p99 (us)", "errors");
    for (unsigned clients : { 1u, 16u }) {
        double getMedian = 0;
        double textMedian = 0;
        for (auto route : routes) {
            auto f = run((*bridge)->port(), route, clients, perClient, std::chrono::seconds(20));
            std::printf("%-16s %8u %10zu %12.1f %12.1f %7zu\n", nameOf(route), clients, f.requests, f.medianUs, f.p99Us, f.errors);
            if (route == Route::Root)
                getMedian = f.medianUs;
            else
                std::printf("%-16s %8u  median / GET median = %.2f\n", "", clients, f.medianUs / getMedian);
            if (route == Route::PrintText)
                textMedian = f.medianUs;
            if (route == Route::PrintTextSilent)
                std::printf("%-16s %8u  print text median / print silent median = %.2f\n", "", clients, textMedian / f.medianUs);
            if (route == Route::Status && clients == 1) {
                double const roundTrip = roundTripMedianUs(printer.port, perClient);
                std::printf("%-16s %8u  1-byte round trip median = %.1f us; bound 3 x GET + 4 x round trip = %.1f us\n", "", clients,
                    roundTrip, 3 * getMedian + 4 * roundTrip);
            }
        }
    }
    (*bridge)->stop();
    (*runtime)->stop();
    (*runtime)->join();
    return 0;
}
