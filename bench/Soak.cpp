// pexolin-soak: the roles of the soak run (bench/soak.sh) against one
// pexolin-bridge on 127.0.0.1:5173. Every process talks to loopback only, and
// every wait is bounded.
//
//   pexolin-soak printer SECONDS        loopback printers on port 9100: 127.0.0.1 checks that each
//                                       connection holds exactly one whole ticket, byte for byte as
//                                       the bridge should render it; 127.0.0.3 accepts and never reads
//   pexolin-soak load KIND ID SECONDS   one client process: tickets, stall, hostile, loris, idle, probe
//   pexolin-soak monitor PID SECONDS    RSS, anonymous memory, threads and open descriptors of PID every 500 ms
//
// Each prints one summary line of name=value pairs at its end.

#include "JsonCodec.h"
#include "TicketImageSource.h"
#include "TicketRenderer.h"

#include "DeflatedPng.h"
#include "RecordingSink.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t bridgePort = 5173;
constexpr std::size_t connectionBound = 512;
std::string const hostHeader = "Host: 127.0.0.1:5173\r\n";

std::atomic<bool> stopping { false };

// ---------------------------------------------------------------- pictures

// A greyscale PNG whose rows come from `row(y, bytes, count)`, deflated row by
// row so a picture of gigabytes never exists in memory.
template<typename Row>
std::string makePng(std::uint32_t width, std::uint32_t height, int bitDepth, Row const& row)
{
    std::size_t const rowBytes = (static_cast<std::size_t>(width) * bitDepth + 7) / 8;
    std::string const rows = pexolin::test::deflatedRows(height, rowBytes + 1, [&](std::uint32_t y, std::string& line) {
        line[0] = 0; // no filter
        row(y, reinterpret_cast<unsigned char*>(line.data()) + 1, rowBytes);
    });
    return pexolin::test::pngFile(pexolin::test::pngHeader(width, height, bitDepth, 0 /* grey */, false), rows);
}

std::string base64(std::string const& bytes)
{
    static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

// A 384 x 160 picture of stripes and a diagonal, 8-bit grey.
std::string const& ticketPicture()
{
    static std::string const png = base64(makePng(384, 160, 8, [](std::uint32_t y, unsigned char* bytes, std::size_t n) {
        for (std::size_t x = 0; x < n; ++x)
            bytes[x] = ((x / 16 + y / 16) % 2 == 0 || x == y * 2) ? 0 : 255;
    }));
    return png;
}

// A tall picture (some 300 KB of raster) for the printer that stops reading.
// The kernel's socket buffers may take the whole ticket, but the printer
// never acknowledges it, so the job is told failed; what matters besides is
// that the held connections cost the bridge nothing.
std::string const& stallPicture()
{
    static std::string const png = base64(makePng(384, 6000, 8, [](std::uint32_t y, unsigned char* bytes, std::size_t n) {
        for (std::size_t x = 0; x < n; ++x)
            bytes[x] = (x / 8 + y / 8) % 2 == 0 ? 0 : 255;
    }));
    return png;
}

// 23170 x 23170 at 1 bit per pixel: about 94 KB of PNG, 67 MB of rows, and
// 537 M pixels for a decoder that expands to a byte per pixel.
std::string const& pictureBomb()
{
    static std::string const png = base64(
        makePng(23170, 23170, 1, [](std::uint32_t, unsigned char* bytes, std::size_t n) { std::memset(bytes, 0, n); }));
    return png;
}

// ---------------------------------------------------------------- tickets

// The ticket of one (client, sequence) pair. The marker "SOAK#client-seq#"
// lets the printer tell which ticket a connection holds and rebuild it.
std::string ticketBody(unsigned client, unsigned seq, std::string const& ip = "127.0.0.1")
{
    std::string const id = "SOAK#" + std::to_string(client) + "-" + std::to_string(seq) + "#";
    std::string body = R"({"ticket_data":[{"type":"heading1","text":"Mesa )" + std::to_string(seq % 40) + R"(","format":["center"]},)"
        + R"({"type":"text","text":")" + id + R"(","format":["bold"]},)" + R"({"type":"listOrders","orders":[{"quantity":)"
        + std::to_string(1 + seq % 5) + R"(,"text":"Café con leche","price":1.5,"total":)" + std::to_string(1.5 * (1 + seq % 5))
        + R"(,"description":["sin azúcar"]}]},)";
    if (seq % 3 == 0)
        body += R"({"type":"image","base64_data":"data:image/png;base64,)" + ticketPicture() + R"("},)";
    body += R"({"type":"qrCode","content":")" + id + R"("}],"connection_type":"network","ip_address":")" + ip + R"(","max_length":42})";
    return body;
}

std::optional<std::vector<std::uint8_t>> expectedBytes(unsigned client, unsigned seq)
{
    auto request = pexolin::decodePrintRequest(ticketBody(client, seq));
    if (!request)
        return std::nullopt;
    auto images = pexolin::resolveTicketImages(request->ticket_data, [](std::string const&, pexolin::HttpHeaders const&) {
        return std::expected<pexolin::FetchedResponse, pexolin::FetchError>(
            std::unexpected(pexolin::FetchError { pexolin::FetchError::Stage::Send, "no downloads" }));
    });
    if (!images)
        return std::nullopt;
    auto record = std::make_shared<pexolin::test::SinkRecord>();
    if (!pexolin::renderTicket(
            pexolin::test::RecordingSink::open(record), std::move(request->ticket_data), std::move(*images), *request->max_length))
        return std::nullopt;
    return record->stream();
}

// ---------------------------------------------------------------- sockets

int connectTo(char const* ip, std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool sendAll(int fd, std::string_view data, std::chrono::milliseconds timeout = 30s)
{
    auto const deadline = Clock::now() + timeout;
    while (!data.empty()) {
        pollfd p { fd, POLLOUT, 0 };
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1)
            return false;
        auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct Reply {
    enum class Outcome { Answered, Closed, TimedOut } outcome { Outcome::Closed };
    unsigned status {};
    std::string body;
};

// Reads one reply (Content-Length framed, as the bridge always sends).
// Closed: the peer closed before a byte of reply arrived.
Reply readReply(int fd, std::string& pending, std::chrono::milliseconds timeout)
{
    Reply reply;
    auto const deadline = Clock::now() + timeout;
    char chunk[16384];
    std::size_t headerEnd = std::string::npos;
    std::size_t length = 0;
    while (true) {
        if (headerEnd == std::string::npos && (headerEnd = pending.find("\r\n\r\n")) != std::string::npos) {
            reply.status = static_cast<unsigned>(std::atoi(pending.c_str() + 9));
            std::string lower = pending.substr(0, headerEnd);
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            auto at = lower.find("content-length:");
            length = at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 15, nullptr, 10);
            headerEnd += 4;
        }
        if (headerEnd != std::string::npos && pending.size() >= headerEnd + length) {
            reply.body = pending.substr(headerEnd, length);
            pending.erase(0, headerEnd + length);
            reply.outcome = Reply::Outcome::Answered;
            return reply;
        }
        pollfd p { fd, POLLIN, 0 };
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) {
            reply.outcome = Reply::Outcome::TimedOut;
            return reply;
        }
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            reply.outcome = Reply::Outcome::Closed;
            return reply;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string post(std::string const& target, std::string const& body, std::string const& extra = "")
{
    return "POST " + target + " HTTP/1.1\r\n" + hostHeader + "Content-Type: application/json\r\n" + extra
        + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A keep-alive client connection that reconnects when the bridge closed it.
class Client {
public:
    ~Client() { drop(); }

    // One exchange; a connection closed by the bridge before any reply (the
    // connection bound, or its idle time-out) is reported as Closed.
    Reply exchange(std::string const& request, std::chrono::milliseconds timeout = 60s)
    {
        if (m_fd < 0 && (m_fd = connectTo("127.0.0.1", bridgePort)) < 0)
            return {};
        if (!sendAll(m_fd, request)) {
            drop();
            return {};
        }
        auto reply = readReply(m_fd, m_pending, timeout);
        if (reply.outcome != Reply::Outcome::Answered)
            drop();
        return reply;
    }

    void drop()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_pending.clear();
    }

private:
    int m_fd { -1 };
    std::string m_pending;
};

// ---------------------------------------------------------------- summary

struct Counts {
    std::map<std::string, std::uint64_t> values;
    std::vector<std::string> surprises;

    void add(std::string const& name, std::uint64_t n = 1) { values[name] += n; }
    void surprise(std::string text)
    {
        add("unexpected");
        if (surprises.size() < 5)
            surprises.push_back(std::move(text));
    }
    void print(std::string const& role)
    {
        std::printf("%s", role.c_str());
        for (auto const& [name, value] : values)
            std::printf(" %s=%llu", name.c_str(), static_cast<unsigned long long>(value));
        std::printf("\n");
        for (auto const& text : surprises)
            std::printf("  unexpected: %s\n", text.substr(0, 300).c_str());
        std::fflush(stdout);
    }
};

bool over(Clock::time_point end)
{
    return stopping || Clock::now() >= end;
}

// ---------------------------------------------------------------- printer

int listenOn(char const* ip, std::uint16_t port, int receiveBuffer)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 512) != 0) {
        std::perror(ip);
        std::exit(1);
    }
    return fd;
}

int runPrinter(int seconds)
{
    int good = listenOn("127.0.0.1", 9100, 0);
    int stalled = listenOn("127.0.0.3", 9100, 4096);
    auto const end = Clock::now() + std::chrono::seconds(seconds);
    Counts counts;
    std::mutex mutex;
    std::set<std::string> seen;
    std::vector<std::thread> workers;
    std::vector<int> held;

    auto check = [&](std::string bytes) {
        auto at = bytes.find("SOAK#");
        auto close = at == std::string::npos ? std::string::npos : bytes.find('#', at + 5);
        std::lock_guard lock(mutex);
        counts.add("connections");
        // The picture bomb's ticket, when the bridge prints it: not rendered
        // here, that would cost what it costs the bridge.
        if (at == std::string::npos && bytes.find("BOMB#") != std::string::npos) {
            counts.add("bomb_printed");
            return;
        }
        if (close == std::string::npos) {
            counts.surprise("a connection without a ticket marker, " + std::to_string(bytes.size()) + " bytes");
            return;
        }
        std::string id = bytes.substr(at + 5, close - at - 5);
        unsigned client = 0, seq = 0;
        std::sscanf(id.c_str(), "%u-%u", &client, &seq);
        if (!seen.insert(id).second)
            counts.surprise("ticket " + id + " received twice");
        // The bridge asks the status (DLE EOT n) before a ticket until it
        // learns that this printer never answers; the queries print nothing.
        while (bytes.size() >= 3 && bytes[0] == '\x10' && bytes[1] == '\x04' && bytes[2] >= 1 && bytes[2] <= 4) {
            bytes.erase(0, 3);
            counts.add("status_queries");
        }
        auto expected = expectedBytes(client, seq);
        if (expected && std::string(expected->begin(), expected->end()) == bytes)
            counts.add("tickets_whole");
        else
            counts.surprise("ticket " + id + " differs from its rendering (" + std::to_string(bytes.size()) + " bytes)");
    };

    while (!over(end)) {
        pollfd listeners[2] { { good, POLLIN, 0 }, { stalled, POLLIN, 0 } };
        if (::poll(listeners, 2, 200) <= 0)
            continue;
        if (listeners[1].revents & POLLIN) {
            int fd = ::accept4(stalled, nullptr, nullptr, SOCK_CLOEXEC);
            // Never read; let go after a while so descriptors stay bounded.
            if (fd >= 0)
                held.push_back(fd);
            if (held.size() > 64) {
                ::close(held.front());
                held.erase(held.begin());
            }
            std::lock_guard lock(mutex);
            counts.add("stalled_accepted");
        }
        if (listeners[0].revents & POLLIN) {
            int fd = ::accept4(good, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            workers.emplace_back([fd, &check] {
                std::string bytes;
                char chunk[65536];
                auto const deadline = Clock::now() + 120s;
                while (Clock::now() < deadline) {
                    pollfd p { fd, POLLIN, 0 };
                    if (::poll(&p, 1, 1000) < 0)
                        break;
                    auto n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
                    if (n == 0)
                        break;
                    if (n > 0)
                        bytes.append(chunk, static_cast<std::size_t>(n));
                }
                ::close(fd);
                check(std::move(bytes));
            });
            // Finished workers are joined as we go so threads stay bounded.
            if (workers.size() > 256) {
                for (auto& worker : workers)
                    worker.join();
                workers.clear();
            }
        }
    }
    for (auto& worker : workers)
        worker.join();
    for (int fd : held)
        ::close(fd);
    counts.print("printer");
    return 0;
}

// ---------------------------------------------------------------- load

// Good tickets, text and pictures, to the checking printer. A ticket whose
// connection was closed unanswered (the bridge at its connection bound) is
// sent again: had the bridge printed it, the printer would see it twice.
void loadTickets(unsigned id, Clock::time_point end, Counts& counts)
{
    Client client;
    for (unsigned seq = 0; !over(end); ++seq) {
        auto const body = post("/print", ticketBody(id, seq));
        for (int attempt = 0; attempt < 50; ++attempt) {
            auto reply = client.exchange(body);
            if (reply.outcome == Reply::Outcome::Closed) {
                counts.add("closed_unanswered_resent");
                std::this_thread::sleep_for(100ms);
                continue;
            }
            counts.add("tickets_sent");
            if (reply.outcome == Reply::Outcome::Answered && reply.status == 200 && reply.body == R"({"status":"Printed successfully"})")
                counts.add("printed");
            else
                counts.surprise(
                    "ticket " + std::to_string(id) + "-" + std::to_string(seq) + ": " + std::to_string(reply.status) + " " + reply.body);
            break;
        }
    }
}

// Tickets to a printer that stopped reading and never answers status, in
// turn a small text ticket and a picture ticket. The small one fits the
// printer's receive buffer, whose TCP stack acknowledges it: it is told
// printed, by design (nothing on the wire tells it from a printer that
// prints). The picture ticket cannot be taken: it is told failed once the
// printer has taken nothing for the write time-out.
void loadStall(unsigned id, Clock::time_point end, Counts& counts)
{
    Client client;
    (void)id;
    for (unsigned seq = 0; !over(end); ++seq) {
        bool const small = seq % 2 == 0;
        std::string const picture = small ? "" : R"(,{"type":"image","base64_data":")" + stallPicture() + R"("})";
        auto reply = client.exchange(post("/print",
            R"({"ticket_data":[{"type":"text","text":"stalled )" + std::to_string(seq) + R"("})" + picture
                + R"(],"connection_type":"network","ip_address":"127.0.0.3"})"));
        if (reply.outcome == Reply::Outcome::Closed) {
            counts.add("closed_unanswered");
            std::this_thread::sleep_for(100ms);
            continue;
        }
        counts.add("sent");
        std::string const kind = small ? "small_" : "picture_";
        if (reply.outcome == Reply::Outcome::Answered && reply.status == 200 && reply.body.starts_with(R"({"status":")"))
            counts.add(kind + (reply.body.find("Failed to print") != std::string::npos ? "told_failed" : "told_printed"));
        else
            counts.surprise("stalled printer: " + std::to_string(reply.status) + " " + reply.body);
    }
}

// Requests the bridge must refuse, each with its expected answer.
void loadHostile(unsigned, Clock::time_point end, Counts& counts)
{
    // Refused, or printed at the printer's width: either is told in a 200.
    std::string const bomb = post("/print",
        R"({"ticket_data":[{"type":"text","text":"BOMB#"},{"type":"image","base64_data":")" + pictureBomb()
            + R"("}],"connection_type":"network","ip_address":"127.0.0.1"})");
    for (unsigned round = 0; !over(end); ++round) {
        auto expect = [&](std::string const& what, std::string const& request, unsigned status, std::string const& bodyStart,
                          std::chrono::milliseconds timeout = 30s) {
            Client client;
            auto start = Clock::now();
            auto reply = client.exchange(request, timeout);
            if (reply.outcome == Reply::Outcome::Closed) {
                counts.add("closed_unanswered");
                std::this_thread::sleep_for(100ms);
                return;
            }
            counts.add(what + "_sent");
            if (reply.outcome == Reply::Outcome::Answered && reply.status == status && reply.body.starts_with(bodyStart))
                counts.add(what + "_as_expected");
            else
                counts.surprise(what + ": " + std::to_string(reply.status) + " " + reply.body);
            if (what == "bomb")
                counts.add(reply.body.find("Failed to print") != std::string::npos ? "bomb_told_failed" : "bomb_told_printed");
            if (what == "bomb")
                counts.add("bomb_ms_total",
                    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
        };
        expect("malformed", post("/print", R"({"ticket_data":[{"type":"text","text":)"), 400, "Request body deserialize error: ");
        expect("oversized", "POST /print HTTP/1.1\r\n" + hostHeader + "Content-Type: application/json\r\nContent-Length: 70000000\r\n\r\n{",
            413, "Request body too large");
        expect("origin",
            post("/open-drawer", R"({"connection_type":"network","ip_address":"127.0.0.1"})", "Origin: https://evil.example\r\n"), 403,
            "CORS request forbidden: origin not allowed");
        expect("host", "GET /usb-printers HTTP/1.1\r\nHost: evil.example:5173\r\n\r\n", 403, "Host not allowed");
        if (round % 5 == 0)
            expect("bomb", bomb, 200, R"({"status":")", 120s);

        // A client that drops in the middle of its body: nothing to answer.
        int fd = connectTo("127.0.0.1", bridgePort);
        if (fd >= 0) {
            std::string partial = "POST /print HTTP/1.1\r\n" + hostHeader
                + "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n" + ticketBody(9999, round).substr(0, 500);
            sendAll(fd, partial);
            ::close(fd);
            counts.add("dropped_mid_body");
        }
        std::this_thread::sleep_for(50ms);
    }
}

// Connections that dribble a header a byte at a time; the bridge must close
// each within its idle time-out (60 s) without answering.
void loadLoris(unsigned, Clock::time_point end, Counts& counts)
{
    struct Loris {
        int fd;
        Clock::time_point opened;
        std::size_t sent;
    };
    std::string const header = "GET / HTTP/1.1\r\n" + hostHeader + "X-Slow: " + std::string(4000, 'a');
    std::vector<Loris> open;
    while (!over(end)) {
        while (open.size() < 16) {
            int fd = connectTo("127.0.0.1", bridgePort);
            if (fd < 0)
                break;
            open.push_back({ fd, Clock::now(), 0 });
            counts.add("opened");
        }
        for (auto it = open.begin(); it != open.end();) {
            char byte = header[it->sent % header.size()];
            bool alive = ::send(it->fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
            ++it->sent;
            pollfd p { it->fd, POLLIN, 0 };
            bool const readable = ::poll(&p, 1, 0) == 1;
            if (readable || !alive) {
                char reply[64];
                auto const n = readable ? ::recv(it->fd, reply, sizeof reply, MSG_DONTWAIT) : 0;
                auto const held = Clock::now() - it->opened;
                if (n > 0)
                    counts.surprise("a slow header was answered");
                else if (held <= 75s)
                    counts.add("closed_by_bridge");
                else
                    counts.surprise(
                        "slow header held " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(held).count()) + " s");
                alive = false;
            }
            if (!alive) {
                ::close(it->fd);
                it = open.erase(it);
            } else {
                ++it;
            }
        }
        std::this_thread::sleep_for(1s);
    }
    for (auto& loris : open)
        ::close(loris.fd);
}

// Idle connections: `held` of them all the time (reopened when the bridge's
// idle time-out closes them), and once, mid-run, enough more to reach the
// bound for ten seconds, when the extra ones must be closed unread.
void loadIdle(unsigned, Clock::time_point end, Counts& counts, std::size_t held, Clock::time_point burst)
{
    std::vector<int> idle;
    bool burstDone = false;
    while (!over(end)) {
        for (auto it = idle.begin(); it != idle.end();) {
            pollfd p { *it, POLLIN, 0 };
            if (::poll(&p, 1, 0) == 1) {
                ::close(*it);
                it = idle.erase(it);
                counts.add("closed_by_idle_timeout");
            } else {
                ++it;
            }
        }
        while (idle.size() < held) {
            int fd = connectTo("127.0.0.1", bridgePort);
            if (fd < 0)
                break;
            idle.push_back(fd);
            counts.add("opened");
        }
        if (!burstDone && Clock::now() >= burst) {
            burstDone = true;
            std::vector<int> extra;
            for (std::size_t i = 0; i < connectionBound - held + 100; ++i) {
                int fd = connectTo("127.0.0.1", bridgePort);
                if (fd >= 0)
                    extra.push_back(fd);
            }
            auto const until = Clock::now() + 10s;
            std::size_t closed = 0;
            while (Clock::now() < until && !stopping) {
                for (int& fd : extra) {
                    pollfd p { fd, POLLIN, 0 };
                    if (fd >= 0 && ::poll(&p, 1, 0) == 1) {
                        ::close(fd);
                        fd = -1;
                        ++closed;
                    }
                }
                std::this_thread::sleep_for(100ms);
            }
            for (int fd : extra)
                if (fd >= 0)
                    ::close(fd);
            counts.add("burst_opened", extra.size());
            counts.add("burst_closed_by_bound", closed);
        }
        std::this_thread::sleep_for(500ms);
    }
    for (int fd : idle)
        ::close(fd);
}

// GET / every 20 ms on one keep-alive connection; latency percentiles.
void loadProbe(unsigned, Clock::time_point end, Counts& counts)
{
    Client client;
    std::vector<double> micros;
    std::string const request = "GET / HTTP/1.1\r\n" + hostHeader + "\r\n";
    while (!over(end)) {
        auto start = Clock::now();
        auto reply = client.exchange(request, 10s);
        auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (reply.outcome == Reply::Outcome::Closed) {
            counts.add("closed_unanswered");
            std::this_thread::sleep_for(100ms);
        } else if (reply.outcome == Reply::Outcome::Answered && reply.status == 200 && reply.body == "server is running!") {
            counts.add("answered");
            micros.push_back(elapsed);
        } else {
            counts.surprise("GET /: " + std::to_string(reply.status) + " " + reply.body);
        }
        std::this_thread::sleep_for(20ms);
    }
    std::sort(micros.begin(), micros.end());
    auto percentile = [&](double p) {
        return micros.empty() ? 0.0 : micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * micros.size()))];
    };
    counts.add("p50_us", static_cast<std::uint64_t>(percentile(0.50)));
    counts.add("p99_us", static_cast<std::uint64_t>(percentile(0.99)));
    counts.add("max_us", static_cast<std::uint64_t>(micros.empty() ? 0 : micros.back()));
}

// ---------------------------------------------------------------- monitor

int runMonitor(pid_t pid, int seconds)
{
    // RSS counts library code first touched under load, which stays mapped
    // and cannot be given back; anonymous memory (the heap, stacks, buffers)
    // is what the bridge itself keeps.
    struct Sample {
        long rss { -1 }, anon { -1 }, threads { -1 }, fds { -1 };
    };
    auto sample = [&](Sample& s) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        s = {};
        while (std::getline(status, line)) {
            if (line.starts_with("VmRSS:"))
                s.rss = std::atol(line.c_str() + 6);
            if (line.starts_with("RssAnon:"))
                s.anon = std::atol(line.c_str() + 8);
            if (line.starts_with("Threads:"))
                s.threads = std::atol(line.c_str() + 8);
        }
        if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
            s.fds = -2; // . and ..
            while (::readdir(dir))
                ++s.fds;
            ::closedir(dir);
        }
        return s.rss >= 0;
    };
    Sample now;
    if (!sample(now))
        return 1;
    Sample const start = now;
    // The soak script starts the load once this line is out.
    std::printf("monitor started rss_kib=%ld anon_kib=%ld threads=%ld fds=%ld\n", now.rss, now.anon, now.threads, now.fds);
    std::fflush(stdout);
    Sample peak = now;
    auto const end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end && !stopping) {
        std::this_thread::sleep_for(500ms);
        if (!sample(now))
            return 1;
        peak.rss = std::max(peak.rss, now.rss);
        peak.anon = std::max(peak.anon, now.anon);
        peak.threads = std::max(peak.threads, now.threads);
        peak.fds = std::max(peak.fds, now.fds);
    }
    std::printf("monitor rss_kib_start=%ld rss_kib_peak=%ld rss_kib_end=%ld anon_kib_start=%ld anon_kib_peak=%ld anon_kib_end=%ld "
                "threads_start=%ld threads_peak=%ld threads_end=%ld fds_start=%ld fds_peak=%ld fds_end=%ld\n",
        start.rss, peak.rss, now.rss, start.anon, peak.anon, now.anon, start.threads, peak.threads, now.threads, start.fds, peak.fds,
        now.fds);
    return 0;
}

}

int main(int argc, char** argv)
{
    std::signal(SIGTERM, [](int) { stopping = true; });
    std::signal(SIGINT, [](int) { stopping = true; });
    std::signal(SIGPIPE, SIG_IGN);
    std::string const role = argc > 1 ? argv[1] : "";
    if (role == "printer" && argc == 3)
        return runPrinter(std::atoi(argv[2]));
    if (role == "monitor" && argc == 4)
        return runMonitor(std::atoi(argv[2]), std::atoi(argv[3]));
    if (role == "load" && argc == 5) {
        std::string const kind = argv[2];
        unsigned const id = static_cast<unsigned>(std::atoi(argv[3]));
        int const seconds = std::atoi(argv[4]);
        auto const end = Clock::now() + std::chrono::seconds(seconds);
        Counts counts;
        if (kind == "tickets")
            loadTickets(id, end, counts);
        else if (kind == "stall")
            loadStall(id, end, counts);
        else if (kind == "hostile")
            loadHostile(id, end, counts);
        else if (kind == "loris")
            loadLoris(id, end, counts);
        else if (kind == "idle")
            loadIdle(id, end, counts, connectionBound - 112, Clock::now() + std::chrono::seconds(seconds / 2));
        else if (kind == "probe")
            loadProbe(id, end, counts);
        else
            return 2;
        counts.print(kind + "#" + std::to_string(id));
        return 0;
    }
    std::fprintf(stderr, "usage: pexolin-soak printer SECONDS | load KIND ID SECONDS | monitor PID SECONDS\n");
    return 2;
}
