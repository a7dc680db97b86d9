#include "Server.h"

#include "../../support/TestBridge.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <thread>

using namespace pexolin;
using namespace pexolin::test;

namespace {

std::string const admin = "https://admin.pexolin.app";
std::string const minimalPrint = R"({"ticket_data":[],"connection_type":"bogus"})";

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
        { "POST", "/print", minimalPrint, { { "content-type", "Application/JSON; charset=utf-8" } }, 200, json, R"({"status":"Failed to print: Invalid connection type"})" },
        { "POST", "/print", minimalPrint, {}, 200, json, R"({"status":"Failed to print: Invalid connection type"})" },
        { "POST", "/print/extra?x=1", minimalPrint, { { "content-type", "application/json" } }, 200, json, R"({"status":"Failed to print: Invalid connection type"})" },
        { "POST", "/print", "{}", { { "content-type", "application/json" } }, 400, plain, "Request body deserialize error: missing field `ticket_data` at line 1 column 2" },
        { "POST", "/open-drawer", R"({"connection_type":"serial"})", {}, 200, json, R"({"status":"Failed to open drawer: Invalid connection type"})" },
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

    auto preflight = [&](std::string origin, std::optional<std::string> method, std::optional<std::string> headers, std::string target = "/print") {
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
    std::string big = R"({"ticket_data":[{"type":"image","base64_data":")" + std::string(8 * 1024 * 1024, 'A') + R"("}],"connection_type":"bogus","extra":1})";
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
        { "origin not allowed", "POST /print HTTP/1.1\r\n" + host + "Origin: https://evil.example\r\nContent-Type: application/json\r\n" + bigBody, "HTTP/1.1 403" },
        { "no route", "POST /nowhere HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" + bigBody, "HTTP/1.1 404" },
        { "refused, asking to continue", "POST /print HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Type: text/plain\r\n" + bigBody, "HTTP/1.1 415" },
        { "handled, asking to continue", "POST /print HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Type: application/json\r\n" + bigBody, "HTTP/1.1 100 Continue" },
    };
    for (auto const& c : cases) {
        auto const response = headerOnly(c.header);
        EXPECT_TRUE(response.starts_with(c.statusLine)) << c.what << ": " << response;
        if (std::string_view(c.statusLine) != "HTTP/1.1 100 Continue")
            EXPECT_NE(response.find("Connection: close"), std::string::npos) << c.what << ": " << response;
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
        std::string partial = "POST /print HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port()) + "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"ticket_data\":";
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
    EXPECT_EQ(second.error(), "error binding to 127.0.0.1:" + std::to_string(first.port()) + ": Address already in use");
}
