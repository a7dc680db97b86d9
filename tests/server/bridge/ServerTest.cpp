#include "Server.h"

#include "FakeNetworkPrinter.h"
#include "LoopbackListen.h"
#include "PollUntil.h"
#include "TestBridge.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pexolin;
using namespace pexolin::test;

namespace {

std::string const admin = "https://admin.pexolin.app";
std::string const minimalPrint = R"({"ticket_data":[],"connection_type":"bogus"})";

std::string getRoot(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    return exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n", timeout);
}

}

TEST(Server, RouteTableAndRefusals)
{
    TestBridge bridge;
    HttpClient client(bridge.port());

    struct Case {
        char const* method;
        char const* target;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        std::optional<std::string> contentType;
        std::string replyBody; // "*" = only the status matters
    };
    std::string const html = "text/html; charset=utf-8";
    std::string const plain = "text/plain; charset=utf-8";
    std::string const json = "application/json";
    std::vector<Case> const cases = {
        { "GET", "/", "", {}, 200, html, "server is running!" },
        { "POST", "/", "ignored", {}, 200, html, "server is running!" },
        { "DELETE", "/?q=1", "", {}, 200, html, "server is running!" },
        { "OPTIONS", "/", "", {}, 200, html, "server is running!" },
        { "GET", "/print", "", {}, 405, plain, "HTTP method not allowed" },
        { "POST", "/usb-printers", "", {}, 405, plain, "HTTP method not allowed" },
        { "GET", "/open-drawer", "", {}, 405, plain, "HTTP method not allowed" },
        { "GET", "/status", "", {}, 404, std::nullopt, "" },
        { "GET", "/Print", "", {}, 404, std::nullopt, "" },
        { "POST", "/pr%69nt", minimalPrint, { { "content-type", "application/json" } }, 404, std::nullopt, "" },
        { "POST", "/print", minimalPrint, { { "content-type", "text/plain" } }, 415, plain, "The request's content-type is not supported" },
        { "POST", "/print", minimalPrint, { { "content-type", "application" } }, 415, plain, "The request's content-type is not supported" },
        { "POST", "/open-drawer", "{}", { { "content-type", "application/xml" } }, 415, plain, "The request's content-type is not supported" },
        { "POST", "/print", minimalPrint, { { "content-type", "Application/JSON; charset=utf-8" } }, 200, json,
            R"({"status":"Failed to print: Invalid connection type"})" },
        { "POST", "/print", minimalPrint, {}, 200, json, R"({"status":"Failed to print: Invalid connection type"})" },
        { "POST", "/print/extra?x=1", minimalPrint, { { "content-type", "application/json" } }, 200, json,
            R"({"status":"Failed to print: Invalid connection type"})" },
        { "POST", "/print", "{}", { { "content-type", "application/json" } }, 400, plain,
            "Request body deserialize error: missing field `ticket_data` at line 1 column 2" },
        { "POST", "/open-drawer", R"({"connection_type":"serial"})", {}, 200, json,
            R"({"status":"Failed to open drawer: Invalid connection type"})" },
        { "GET", "/usb-printers", "", {}, 200, json, "*" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto reply = client.send(c.method, c.target, c.body, c.headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("content-type"), c.contentType);
        if (c.replyBody != "*") {
            EXPECT_EQ(reply.body, c.replyBody);
        }
        EXPECT_FALSE(reply.header("access-control-allow-origin"));
    }
}

TEST(Server, CorsPolicy)
{
    TestBridge bridge;
    HttpClient client(bridge.port());

    auto preflight = [&](std::string origin, std::optional<std::string> method, std::optional<std::string> headers,
                         std::string target = "/print") {
        std::vector<std::pair<std::string, std::string>> fields { { "origin", origin } };
        if (method)
            fields.emplace_back("access-control-request-method", *method);
        if (headers)
            fields.emplace_back("access-control-request-headers", *headers);
        return client.send("OPTIONS", target, "", fields);
    };

    // Valid preflights are answered for every path, without trying the routes.
    for (auto const& [origin, target, headers] : std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> {
             { admin, "/print", "Content-Type" },
             { "http://localhost:3000", "/nowhere", std::nullopt },
             { admin, "/open-drawer", " content-type ,CONTENT-TYPE" },
         }) {
        SCOPED_TRACE(origin + target);
        auto reply = preflight(origin, "POST", headers, target);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(reply.header("access-control-allow-origin"), origin);
        EXPECT_EQ(reply.header("access-control-allow-headers"), "content-type");
        EXPECT_EQ(reply.header("access-control-allow-methods"), "GET, POST");
        EXPECT_FALSE(reply.header("access-control-allow-credentials"));
        EXPECT_FALSE(reply.header("access-control-max-age"));
    }

    // The private-network preflight: allowed origins get the extra yes; a
    // refused origin still gets its 403 and nothing else.
    for (auto const& [origin, value, answered] : std::vector<std::tuple<std::string, std::string, bool>> {
             { admin, "true", true },
             { "http://localhost:3000", "TRUE", true },
             { admin, "false", false },
         }) {
        SCOPED_TRACE(origin + " " + value);
        auto reply = client.send("OPTIONS", "/print", "",
            { { "origin", origin }, { "access-control-request-method", "POST" }, { "access-control-request-headers", "content-type" },
                { "access-control-request-private-network", value } });
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.header("access-control-allow-origin"), origin);
        EXPECT_EQ(reply.header("access-control-allow-private-network"), answered ? std::optional<std::string>("true") : std::nullopt);
    }
    auto refusedPrivate = client.send("OPTIONS", "/print", "",
        { { "origin", "https://evil.example" }, { "access-control-request-method", "POST" },
            { "access-control-request-private-network", "true" } });
    EXPECT_EQ(refusedPrivate.status, 403u);
    EXPECT_FALSE(refusedPrivate.header("access-control-allow-private-network"));
    EXPECT_FALSE(refusedPrivate.header("access-control-allow-origin"));

    struct Refused {
        std::string origin;
        std::optional<std::string> method;
        std::optional<std::string> headers;
        std::string reason;
    };
    for (auto const& r : std::vector<Refused> {
             { "https://evil.example", "POST", std::nullopt, "origin not allowed" },
             { "https://admin.pexolin.app/", "POST", std::nullopt, "origin not allowed" },
             { admin, "PUT", std::nullopt, "request-method not allowed" },
             { admin, "post", std::nullopt, "request-method not allowed" },
             { admin, std::nullopt, std::nullopt, "request-method not allowed" },
             { admin, "POST", "authorization", "header not allowed" },
             { admin, "POST", "content-type, x-extra", "header not allowed" },
         }) {
        SCOPED_TRACE(r.origin + " " + r.method.value_or("-") + " " + r.headers.value_or("-"));
        auto reply = preflight(r.origin, r.method, r.headers);
        EXPECT_EQ(reply.status, 403u);
        EXPECT_EQ(reply.body, "CORS request forbidden: " + r.reason);
        EXPECT_FALSE(reply.header("access-control-allow-origin"));
    }

    // Simple requests: an allowed origin is echoed on handler replies only.
    auto allowed = client.postJson("/open-drawer", R"({"connection_type":"serial"})", { { "origin", "http://localhost:3000" } });
    EXPECT_EQ(allowed.status, 200u);
    EXPECT_EQ(allowed.header("access-control-allow-origin"), "http://localhost:3000");

    auto root = client.send("GET", "/", "", { { "origin", admin } });
    EXPECT_EQ(root.header("access-control-allow-origin"), admin);

    auto badBody = client.postJson("/print", "{", { { "origin", admin } });
    EXPECT_EQ(badBody.status, 400u);
    EXPECT_FALSE(badBody.header("access-control-allow-origin"));

    auto notFound = client.send("GET", "/status", "", { { "origin", admin } });
    EXPECT_EQ(notFound.status, 404u);
    EXPECT_FALSE(notFound.header("access-control-allow-origin"));

    // A page of another origin reaches no route at all, not even a 404.
    for (std::string target : { "/open-drawer", "/status", "/" }) {
        auto reply = client.postJson(target, R"({"connection_type":"network"})", { { "origin", "https://evil.example" } });
        EXPECT_EQ(reply.status, 403u) << target;
        EXPECT_EQ(reply.body, "CORS request forbidden: origin not allowed");
    }
}

TEST(Server, KeepAliveAndLargeBodies)
{
    TestBridge bridge;
    HttpClient client(bridge.port());
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(client.send("GET", "/").status, 200u);

    // A ticket with a several-MB base64 image is an ordinary request.
    std::string big = R"({"ticket_data":[{"type":"image","base64_data":")" + std::string(8 * 1024 * 1024, 'A')
        + R"("}],"connection_type":"bogus","extra":1})";
    auto reply = client.postJson("/print", big);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    // Still the same connection afterwards.
    EXPECT_EQ(client.send("GET", "/").status, 200u);
}

TEST(Server, RefusesBodiesAboveTheBoundWith413)
{
    auto config = testConfig();
    config.bodyLimit = 1024;
    TestBridge bridge(config);
    HttpClient client(bridge.port());
    auto reply = client.postJson("/print", std::string(4096, ' '));
    EXPECT_EQ(reply.status, 413u);
    EXPECT_EQ(reply.body, "Request body too large: the limit is 1024 bytes");
}

// The bridge judges a request from its header: a refused one is answered
// before the client has sent any of its body, and only a request that will be
// handled is told to go on.
TEST(Server, AnswersFromTheHeaderBeforeTheBody)
{
    TestBridge bridge;
    namespace asio = boost::asio;
    asio::io_context io;
    auto headerOnly = [&](std::string const& header) {
        asio::ip::tcp::socket socket(io);
        socket.connect({ asio::ip::make_address("127.0.0.1"), bridge.port() });
        timeval bound { 10, 0 };
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        asio::write(socket, asio::buffer(header));
        std::string response;
        boost::system::error_code error;
        asio::read_until(socket, asio::dynamic_buffer(response), "\r\n\r\n", error);
        return response;
    };
    std::string const bigBody = "Content-Length: 60000000\r\n\r\n";
    std::string const host = "Host: 127.0.0.1:" + std::to_string(bridge.port()) + "\r\n";

    struct Case {
        char const* what;
        std::string header;
        char const* statusLine;
    } const cases[] = {
        { "wrong content type", "POST /print HTTP/1.1\r\n" + host + "Content-Type: text/plain\r\n" + bigBody, "HTTP/1.1 415" },
        { "origin not allowed",
            "POST /print HTTP/1.1\r\n" + host + "Origin: https://evil.example\r\nContent-Type: application/json\r\n" + bigBody,
            "HTTP/1.1 403" },
        { "no route", "POST /nowhere HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" + bigBody, "HTTP/1.1 404" },
        { "refused, asking to continue",
            "POST /print HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Type: text/plain\r\n" + bigBody, "HTTP/1.1 415" },
        { "handled, asking to continue",
            "POST /print HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Type: application/json\r\n" + bigBody,
            "HTTP/1.1 100 Continue" },
    };
    for (auto const& c : cases) {
        auto const response = headerOnly(c.header);
        EXPECT_TRUE(response.starts_with(c.statusLine)) << c.what << ": " << response;
        if (std::string_view(c.statusLine) != "HTTP/1.1 100 Continue") {
            EXPECT_NE(response.find("Connection: close"), std::string::npos) << c.what << ": " << response;
        }
    }

    // A refused request with a small body keeps its connection for the next one.
    HttpClient client(bridge.port());
    EXPECT_EQ(client.send("POST", "/print", minimalPrint, { { "content-type", "text/plain" } }).status, 415u);
    EXPECT_EQ(client.send("GET", "/").status, 200u);
}

TEST(Server, ManyConnectionsAtOnce)
{
    TestBridge bridge;
    std::vector<std::future<int>> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::async(std::launch::async, [port = bridge.port()] {
            HttpClient client(port);
            int ok = 0;
            for (int k = 0; k < 10; ++k)
                ok += client.postJson("/print", minimalPrint).status == 200;
            return ok;
        }));
    }
    for (auto& c : clients)
        EXPECT_EQ(c.get(), 10);
}

TEST(Server, ABrokenClientAffectsOnlyItsOwnConnection)
{
    TestBridge bridge;
    HttpClient healthy(bridge.port());
    ASSERT_EQ(healthy.send("GET", "/").status, 200u);

    namespace asio = boost::asio;
    asio::io_context io;
    auto rawConnection = [&] {
        asio::ip::tcp::socket socket(io);
        socket.connect({ asio::ip::make_address("127.0.0.1"), bridge.port() });
        return socket;
    };

    {
        // Drops the connection in the middle of a body it announced.
        auto socket = rawConnection();
        std::string partial = "POST /print HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port())
            + "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"ticket_data\":";
        asio::write(socket, asio::buffer(partial));
        socket.close();
    }
    {
        // Sends something that is not HTTP: answered 400 and closed.
        auto socket = rawConnection();
        asio::write(socket, asio::buffer(std::string("\x01\x02 garbage\r\n\r\n")));
        std::string response;
        boost::system::error_code error;
        asio::read(socket, asio::dynamic_buffer(response), error);
        EXPECT_TRUE(response.starts_with("HTTP/1.1 400")) << response;
    }

    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(healthy.send("GET", "/").status, 200u);
    HttpClient fresh(bridge.port());
    EXPECT_EQ(fresh.send("GET", "/").body, "server is running!");
}

TEST(Server, BindFailureNamesTheAddressAndTheSystemsReason)
{
    TestBridge first;
    auto config = testConfig();
    config.port = first.port();
    auto runtime = Runtime::build(1);
    ASSERT_TRUE(runtime);
    auto second = Bridge::bind(config, **runtime);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "error binding to 127.0.0.1:" + std::to_string(first.port()) + ": Address already in use");
}

TEST(Server, AHostThatDoesNotNameTheBridgeIsRefused)
{
    std::atomic<int> listings { 0 };
    auto config = testConfig();
    config.listUsbPrinters = [&] {
        ++listings;
        return UsbPrinterList { { UsbPrinter { 1, 4, "0x04b8", "0x0e15", "EPSON", "TM-T20II", "X123" } } };
    };
    TestBridge bridge(config);
    auto const port = std::to_string(bridge.port());
    HttpClient client(bridge.port());

    // DNS rebinding: a page of evil.example whose name now points to 127.0.0.1
    // is same-origin to its browser, so its GET carries no Origin. It must not
    // read the attached printers nor start a listing.
    auto rebound = client.send("GET", "/usb-printers", "", { { "host", "evil.example:" + port } });
    EXPECT_EQ(rebound.status, 403u);
    EXPECT_EQ(rebound.body, "Host not allowed: requests must be addressed to 127.0.0.1:" + port + " or localhost:" + port);
    EXPECT_FALSE(rebound.header("access-control-allow-origin"));
    EXPECT_EQ(listings, 0);

    // The names a browser uses for the bridge, in any case; the connection
    // that was refused carries on.
    for (std::string host : { "127.0.0.1:" + port, "localhost:" + port, "LOCALHOST:" + port }) {
        auto reply = client.send("GET", "/usb-printers", "", { { "host", host } });
        EXPECT_EQ(reply.status, 200u) << host;
        EXPECT_NE(reply.body.find("TM-T20II"), std::string::npos) << host;
    }
    EXPECT_EQ(listings, 3);

    // HTTP/1.0 clients without a Host keep working.
    auto const old = exchange(bridge.port(), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(old.starts_with("HTTP/1.0 200")) << old;
    EXPECT_TRUE(old.ends_with("server is running!")) << old;
}

TEST(Server, ConnectionsBeyondTheBoundAreClosedUnread)
{
    auto config = testConfig();
    config.maxConnections = 4;
    TestBridge bridge(config);

    // Four idle keep-alive connections, each known to be served.
    std::vector<std::unique_ptr<HttpClient>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<HttpClient>(bridge.port()));
        ASSERT_EQ(idle.back()->send("GET", "/").status, 200u);
    }
    // The fifth is closed without a reply.
    EXPECT_EQ(getRoot(bridge.port()), "");

    // As soon as one leaves, a new client is served again.
    idle.pop_back();
    EXPECT_TRUE(pollUntil([&] { return getRoot(bridge.port()).ends_with("server is running!"); }, std::chrono::seconds(5)));
    // The idle ones were never disturbed.
    for (auto& client : idle)
        EXPECT_EQ(client->send("GET", "/").status, 200u);
}

namespace {

// User plus system CPU time of a process so far, in clock ticks.
long cpuTicks(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may hold blanks, start at the state (field 3).
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            utime = std::stol(field);
        if (index == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

// A bridge in a child process whose descriptor limit is `limit`; the child
// ends with the object.
class ChildBridge {
public:
    explicit ChildBridge(rlim_t limit)
    {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0)
            throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid < 0)
            throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            ::close(pipeFds[0]);
            rlimit bound { limit, limit };
            ::setrlimit(RLIMIT_NOFILE, &bound);
            auto runtime = Runtime::build(2);
            if (!runtime)
                ::_exit(2);
            auto bridge = Bridge::bind(testConfig(), **runtime);
            if (!bridge)
                ::_exit(3);
            (*bridge)->start();
            std::uint16_t port = (*bridge)->port();
            if (::write(pipeFds[1], &port, sizeof port) != sizeof port)
                ::_exit(4);
            // Until the parent ends it; bounded in case the parent dies first.
            for (int i = 0; i < 600 && ::getppid() != 1; ++i)
                ::sleep(1);
            ::_exit(0);
        }
        ::close(pipeFds[1]);
        pollfd ready { pipeFds[0], POLLIN, 0 };
        if (::poll(&ready, 1, 10000) != 1 || ::read(pipeFds[0], &m_port, sizeof m_port) != sizeof m_port) {
            ::close(pipeFds[0]);
            end();
            throw std::runtime_error("the child bridge did not start");
        }
        ::close(pipeFds[0]);
    }

    ~ChildBridge() { end(); }

    pid_t pid() const { return m_pid; }
    std::uint16_t port() const { return m_port; }

private:
    void end()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    pid_t m_pid { -1 };
    std::uint16_t m_port {};
};

}

TEST(Server, OutOfDescriptorsTheBridgeWaitsQuietlyAndRecovers)
{
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's vptr check probes memory through a pipe: in a process out of
    // descriptors it reports a false "invalid vptr" and stops the bridge.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    // Forked before this test starts any thread of its own.
    ChildBridge bridge(48);

    // More idle clients than the child has descriptors: the ones it cannot
    // accept wait in the listen queue, readable, so a loop that retried its
    // accept at once would spin.
    namespace asio = boost::asio;
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> idle;
    for (int i = 0; i < 80; ++i) {
        idle.emplace_back(io);
        idle.back().connect({ asio::ip::make_address("127.0.0.1"), bridge.port() });
    }
    ASSERT_EQ(getRoot(bridge.port(), std::chrono::milliseconds(500)), "") << "the child is not out of descriptors";

    long const ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    auto const window = std::chrono::seconds(2);
    long const before = cpuTicks(bridge.pid());
    std::this_thread::sleep_for(window); // the measuring window, not a wait for an event
    long const used = cpuTicks(bridge.pid()) - before;
    EXPECT_LT(used, ticksPerSecond * 2 / 10) << "CPU ticks used in 2 s while out of descriptors: " << used;

    // Once the clients leave, the bridge answers again.
    idle.clear();
    EXPECT_TRUE(pollUntil(
        [&] { return getRoot(bridge.port(), std::chrono::milliseconds(500)).ends_with("server is running!"); }, std::chrono::seconds(5)));
}

TEST(Server, ABridgeDroppedWithAJobInFlightLetsTheJobFinish)
{
    FakeNetworkPrinter printer;
    // Holds the job at the printer's door until the bridge is gone.
    std::mutex mutex;
    std::condition_variable changed;
    bool jobStarted = false;
    bool mayPrint = false;
    auto config = testConfig();
    config.networkPrinterPort = printer.port();
    config.transports.openNetwork = [&, open = config.transports.openNetwork](
                                        std::string const& host, std::uint16_t port, std::optional<std::chrono::milliseconds> timeout) {
        std::unique_lock lock(mutex);
        jobStarted = true;
        changed.notify_all();
        changed.wait(lock, [&] { return mayPrint; });
        return open(host, port, timeout);
    };

    // Lives exactly as long as the server's state: the print job copies the
    // transports, but nothing copies the USB listing.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> stateAlive = token;
    config.listUsbPrinters = [token = std::move(token)] { return UsbPrinterList {}; };

    auto runtime = Runtime::build(2);
    ASSERT_TRUE(runtime);
    auto bridge = Bridge::bind(std::move(config), **runtime);
    ASSERT_TRUE(bridge);
    (*bridge)->start();
    auto const port = (*bridge)->port();

    auto reply = std::async(std::launch::async, [port] {
        HttpClient client(port);
        return client.postJson(
            "/print", R"({"ticket_data":[{"type":"text","text":"Mesa 9"}],"connection_type":"network","ip_address":"127.0.0.1"})");
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return jobStarted; }));
    }

    // The last owner lets go while the job waits; the connection still holds
    // what it needs to finish and answer.
    (*bridge)->stop();
    bridge->reset();
    // Once the accept loop has ended, only the connection can keep the state.
    EXPECT_FALSE(pollUntil([&] { return stateAlive.expired(); }, std::chrono::seconds(1))) << "the connection does not own the state";
    {
        std::lock_guard lock(mutex);
        mayPrint = true;
        changed.notify_all();
    }
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto const answered = reply.get();
    EXPECT_EQ(answered.status, 200u);
    EXPECT_EQ(answered.body, R"({"status":"Printed successfully"})");
    EXPECT_EQ(answered.header("connection"), "close");
    ASSERT_TRUE(printer.waitForClosed(1));
    auto const connections = printer.connections();
    std::string const printed(connections.at(0).begin(), connections.at(0).end());
    EXPECT_NE(printed.find("Mesa 9"), std::string::npos);

    // The state goes with the last connection.
    EXPECT_TRUE(pollUntil([&] { return stateAlive.expired(); }, std::chrono::seconds(5)));
    // No new connection is taken once the bridge is gone.
    EXPECT_EQ(getRoot(port, std::chrono::milliseconds(500)), "");
    (*runtime)->stop();
    (*runtime)->join();
}
