/*
 * Holds the printer status route to its exact reply text, so wording, field order and nulls are
 * all part of what is checked. Each test writes a fake printer's port into a config, moves that
 * config into a bridge, sends requests and then looks at the replies and, in most tests, at what
 * the printer received. Device failures come back as HTTP 200 with the reason in the status field,
 * while malformed or forbidden requests get a 4xx before a printer is opened.
 */
#include "Handlers.h"

#include "ByteVector.h"
#include "FakeNetworkPrinter.h"
#include "TestBridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// POST /printer-status end to end: a real bridge on an ephemeral loopback
// port, a real HTTP client, and loopback fake printers that answer DLE EOT.

using namespace pexolin;
using namespace std::chrono_literals;
using pexolin::test::FakeNetworkPrinter;
using pexolin::test::HttpClient;
using pexolin::test::HttpReply;
using pexolin::test::loopbackTransports;
using pexolin::test::TestBridge;
using pexolin::test::testConfig;

namespace {

using pexolin::ByteVector;

// The body names a host but no port. The port comes from networkPrinterPort in the bridge's
// config, which is why each test fills that in from its fake printer.
std::string statusBody(std::string const& host = "127.0.0.1")
{
    return R"({"connection_type":"network","ip_address":")" + host + R"("})";
}

}

TEST(StatusRoute, TheReplyCarriesTheStateInItsOrder)
{
    struct Case {
        // One answer for each of the four DLE EOT queries. Read the rows against the idle byte
        // 0x12: in the first answer 0x1A adds 0x08 and reports offline, and 0x1E adds 0x04 as
        // well, which turns the drawer sensor high. In the last answer 0x1E adds 0x0C for paper
        // near its end, and 0x72 adds 0x60 for paper out.
        std::array<std::uint8_t, 4> answers;
        char const* reply;
    } const cases[] = {
        { { 0x12, 0x12, 0x12, 0x12 },
            R"({"status":"Printer status read","online":true,"cover_open":false,"paper":"ok","error":null,"drawer_sensor":"low"})" },
        // Offline, cover open, paper near end, drawer pin high.
        { { 0x1E, 0x16, 0x12, 0x1E },
            R"({"status":"Printer status read","online":false,"cover_open":true,"paper":"near_end","error":null,"drawer_sensor":"high"})" },
        // Offline with an autocutter error, paper out.
        { { 0x1A, 0x52, 0x1A, 0x72 },
            R"({"status":"Printer status read","online":false,"cover_open":false,"paper":"out","error":"autocutter","drawer_sensor":"low"})" },
    };
    for (auto const& c : cases) {
        FakeNetworkPrinter printer;
        printer.setStatusAnswers(FakeNetworkPrinter::answering(c.answers));
        BridgeConfig config = testConfig();
        config.networkPrinterPort = printer.port();
        TestBridge bridge(std::move(config));
        HttpClient client(bridge.port());
        // The origin header makes this a cross-origin request. The reply must name that same
        // origin, or a browser would withhold the body from the page.
        auto reply = client.postJson("/printer-status", statusBody(), { { "origin", "http://localhost:3000" } });
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.header("content-type"), "application/json");
        EXPECT_EQ(reply.header("access-control-allow-origin"), "http://localhost:3000");
        EXPECT_EQ(reply.body, c.reply);
    }
}

TEST(StatusRoute, FailuresAreToldInTheStatus)
{
    FakeNetworkPrinter silent; // takes the queries and never answers
    BridgeConfig config = testConfig();
    config.networkPrinterPort = silent.port();
    config.transports.openUsbLink = [](std::uint16_t, std::uint16_t) -> LinkResult {
        return std::unexpected(DeviceError::io("no suitable input or output endpoints found for USB device"));
    };
    // The vendor id picks the outcome: 1 throws, 0x04B8 (1208 in the bodies) finds a port, and any
    // other finds none. That refusal prints the ids as four hex digits, so 1209 and 3605 read
    // 04b9:0e15.
    config.transports.findSerialPort = [](std::uint16_t vendorId, std::uint16_t) -> std::optional<std::string> {
        // The exception must neither end the bridge nor show its text: the row with vendor 1
        // expects a general message, and the rows after it use the same bridge.
        if (vendorId == 1)
            throw std::runtime_error("port list crashed");
        if (vendorId == 0x04B8)
            return "/dev/ttyUSB7";
        return std::nullopt;
    };
    config.transports.openSerialLink = [](std::string const& name) -> LinkResult {
        return std::unexpected(DeviceError::io("no such port " + name));
    };
    TestBridge bridge(std::move(config));
    HttpClient client(bridge.port());

    struct Case {
        // A field of another connection type does not make up for a missing one: the USB row with
        // an ip_address still lacks its vendor_id. "Serial" with a capital is taken like "serial".
        std::string body;
        char const* status;
    } const cases[] = {
        { statusBody(), "the printer did not answer within 1 s" },
        { R"({"connection_type":"usb","vendor_id":1208,"product_id":3605})",
            "Failed to open USB driver: IO error: no suitable input or output endpoints found for USB device" },
        { R"({"connection_type":"usb","ip_address":"127.0.0.1"})", "Missing vendor_id for USB connection" },
        { R"({"connection_type":"usb","vendor_id":1208})", "Missing product_id for USB connection" },
        { R"({"connection_type":"Serial","vendor_id":1208,"product_id":3605})",
            "Failed to open serial driver: IO error: no such port /dev/ttyUSB7" },
        { R"({"connection_type":"serial","vendor_id":1209,"product_id":3605})", "no serial port belongs to USB device 04b9:0e15" },
        { R"({"connection_type":"serial","vendor_id":1,"product_id":1})", "Failed to execute status query" },
        { R"({"connection_type":"serial"})", "Missing vendor_id for serial connection" },
        { R"({"connection_type":"serial","vendor_id":1208})", "Missing product_id for serial connection" },
        { R"({"connection_type":"spooler","vendor_id":1208,"product_id":3605})", "cannot read status through the system spooler" },
        { R"({"connection_type":"network","ip_address":"192.168.1.220"})",
            "Failed to open network driver: IO error: tests reach loopback printers only, not 192.168.1.220" },
        { R"({"connection_type":""})", "Invalid connection type" },
    };
    for (auto const& c : cases) {
        auto reply = client.postJson("/printer-status", c.body);
        EXPECT_EQ(reply.status, 200u) << c.body;
        EXPECT_EQ(reply.body, std::string(R"({"status":"Failed to read printer status: )") + c.status + R"("})") << c.body;
    }
    // Only the network case reached the silent printer, with the first query alone.
    ASSERT_TRUE(silent.waitForClosed(1));
    // There is one inner vector per connection, holding the bytes it received. DLE EOT 1 alone
    // shows that the sequence stops at the first unanswered query instead of waiting 1 s for each
    // of the four.
    EXPECT_EQ(silent.connections(), (std::vector<ByteVector> { { 0x10, 0x04, 0x01 } }));
}

// The body, its decoding and every refusal are the drawer's: the same request
// gets the same refusal from both routes.
TEST(StatusRoute, RefusalsAreTheDrawersOwn)
{
    FakeNetworkPrinter printer; // must never be reached
    BridgeConfig config = testConfig();
    // The printer's real port goes into the config so that a request slipping past the checks
    // would connect here and raise acceptedCount, which must still be 0 at the end.
    config.networkPrinterPort = printer.port();
    TestBridge bridge(std::move(config));

    using Headers = std::vector<std::pair<std::string, std::string>>;
    std::string const json = "application/json";
    struct Case {
        char const* method;
        std::string body;
        Headers headers;
        unsigned status;
        char const* bodyStart;
    } const cases[] = {
        { "GET", "", {}, 405, "HTTP method not allowed" },
        { "POST", statusBody(), { { "content-type", "text/plain" } }, 415, "The request's content-type is not supported" },
        { "POST", "{}", { { "content-type", json } }, 400,
            "Request body deserialize error: missing field `connection_type` at line 1 column 2" },
        { "POST", R"({"connection_type":"network",
"connection_type":"usb"})",
            { { "content-type", json } }, 400, "Request body deserialize error: duplicate field `connection_type` at line 2" },
        { "POST", R"({"connection_type":"usb","vendor_id":"1208"})", { { "content-type", json } }, 400,
            "Request body deserialize error: invalid type: " },
        { "POST", R"({"connection_type":"usb","vendor_id":70000})", { { "content-type", json } }, 400,
            "Request body deserialize error: invalid value: " },
        { "POST", statusBody() + " x", { { "content-type", json } }, 400, "Request body deserialize error: " },
        { "POST", statusBody(), { { "content-type", json }, { "origin", "https://evil.example" } }, 403,
            "CORS request forbidden: origin not allowed" },
        { "OPTIONS", "", { { "origin", "https://admin.pexolin.app" }, { "access-control-request-method", "PUT" } }, 403,
            "CORS request forbidden: request-method not allowed" },
        { "OPTIONS", "",
            { { "origin", "https://admin.pexolin.app" }, { "access-control-request-method", "POST" },
                { "access-control-request-headers", "authorization" } },
            403, "CORS request forbidden: header not allowed" },
    };
    for (auto const& c : cases) {
        HttpClient client(bridge.port());
        HttpReply const status = client.send(c.method, "/printer-status", c.body, c.headers);
        HttpReply const drawer = client.send(c.method, "/open-drawer", c.body, c.headers);
        EXPECT_EQ(status.status, c.status) << c.body;
        EXPECT_TRUE(status.body.starts_with(c.bodyStart)) << status.body;
        EXPECT_EQ(status.status, drawer.status) << c.body;
        EXPECT_EQ(status.body, drawer.body) << c.body;
        EXPECT_EQ(status.header("access-control-allow-origin"), std::nullopt) << c.body;
    }

    // A preflight from the administration page is answered as for any route.
    HttpClient client(bridge.port());
    auto preflight = client.send("OPTIONS", "/printer-status", "",
        { { "origin", "https://admin.pexolin.app" }, { "access-control-request-method", "POST" },
            { "access-control-request-headers", "Content-Type" } });
    EXPECT_EQ(preflight.status, 200u);
    EXPECT_EQ(preflight.header("access-control-allow-origin"), "https://admin.pexolin.app");
    EXPECT_EQ(printer.acceptedCount(), 0u);
}

// A status query does not wait for a print to the same printer, nor the
// print for it: each has its own connection, open at the same time.
TEST(StatusRoute, AStatusQueryAndAPrintToOnePrinterRunSideBySide)
{
    FakeNetworkPrinter printer;
    // The first answer waits until the print's connection is open too.
    printer.setStatusAnswers([&printer](std::uint8_t n) -> std::optional<ByteVector> {
        // 900 ms stays under the 1 s that the bridge waits for an answer, so the first query is
        // still answered in time if the print connects late.
        auto const deadline = std::chrono::steady_clock::now() + 900ms;
        while (n == 1 && printer.acceptedCount() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return ByteVector { 0x12 };
    });
    BridgeConfig config = testConfig();
    config.networkPrinterPort = printer.port();
    TestBridge bridge(std::move(config));

    // launch::async forces a thread of its own. A deferred call would not start before
    // status.get(), and the wait below for the first connection would run out.
    auto status = std::async(std::launch::async, [&] {
        HttpClient client(bridge.port());
        return client.postJson("/printer-status", statusBody()).body;
    });
    // Printed once the status connection is open, so both overlap.
    ASSERT_TRUE([&] {
        auto const deadline = std::chrono::steady_clock::now() + 5s;
        while (printer.acceptedCount() < 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return printer.acceptedCount() >= 1;
    }());
    HttpClient client(bridge.port());
    auto printed = client.postJson(
        "/print", R"({"ticket_data":[{"type":"text","text":"Mesa 4"}],"connection_type":"network","ip_address":"127.0.0.1"})");
    EXPECT_EQ(printed.body, R"({"status":"Printed successfully"})");
    EXPECT_EQ(status.get(),
        R"({"status":"Printer status read","online":true,"cover_open":false,"paper":"ok","error":null,"drawer_sensor":"low"})");
    // The recorded bytes are read after both connections have closed, so neither list is still
    // growing.
    ASSERT_TRUE(printer.waitForClosed(2));
    auto connections = printer.connections();
    ASSERT_EQ(connections.size(), 2u);
    // Index 0 is the status connection because the print was sent after that one had been
    // accepted. Four queries of three bytes each (DLE EOT n) make 12.
    EXPECT_EQ(connections[0].size(), 12u); // the four queries
}
