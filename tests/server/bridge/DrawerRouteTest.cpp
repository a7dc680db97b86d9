/*
 * Posts drawer requests to a running bridge and checks the JSON status it answers and what reached
 * the printer. The tests differ mainly in the connection callbacks they put in the config: plain
 * loopback, a connector that notes what it was asked for, or stubs that fail, throw or hand over a
 * connection already reset. Failed drawer requests are still answered with HTTP 200, so the body
 * tells success from failure. FakeNetworkPrinter keeps the bytes by connection, and the tests wait
 * for the connections to close before comparing them.
 */
#include "Handlers.h"

#include "ByteVector.h"
#include "DrawerPulse.h"
#include "FakeNetworkPrinter.h"
#include "NetworkPrinterSink.h"
#include "TestBridge.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// POST /open-drawer end to end: a real bridge on an ephemeral loopback port, a
// real HTTP client, and a loopback fake printer that records the bytes.

using namespace pexolin;
using pexolin::test::FakeNetworkPrinter;
using pexolin::test::HttpClient;
using pexolin::test::loopbackTransports;
using pexolin::test::TestBridge;
using pexolin::test::testConfig;

namespace {

using pexolin::ByteVector;

// ESC p 0 25 250: pin 2, 50 ms on, 500 ms off.
ByteVector const& pulse = pexolin::test::drawerPulse;

// Compared as a whole body, so a change of spacing or an added field fails too.
std::string const opened = R"({"status":"Drawer opened successfully"})";

// A network connector that records the host it is asked for and connects to a
// loopback port instead, so the default printer's address is never dialled.
struct RedirectingConnector {
    // Must stay the first member: the test sets it by position when it builds the struct with
    // braces.
    std::uint16_t loopbackPort {};
    std::mutex mutex;
    std::vector<std::string> asked;

    Transports transports()
    {
        Transports transports = loopbackTransports();
        // The callback keeps a pointer to this object, so the connector must outlive the bridge
        // that uses it. The test declares it before the bridge for that reason.
        transports.openNetwork = [this](std::string const& host, std::uint16_t port,
                                     std::optional<std::chrono::milliseconds> timeout) -> SinkResult {
            {
                std::lock_guard lock(mutex);
                // The suffix puts the time-out into the same string, so one comparison covers
                // host, port and whether a time-out was given.
                asked.push_back(host + ":" + std::to_string(port) + (timeout ? " with time-out" : ""));
            }
            // The requested host and port are recorded but not used for the connection.
            auto sink = NetworkPrinterSink::open("127.0.0.1", loopbackPort);
            if (!sink)
                return std::unexpected(sink.error());
            return std::move(*sink);
        };
        return transports;
    }
};

}

TEST(DrawerRoute, ANetworkPrinterGetsExactlyThePulseOnItsOwnConnection)
{
    FakeNetworkPrinter printer;
    BridgeConfig config = testConfig();
    config.transports = loopbackTransports();
    config.networkPrinterPort = printer.port();
    TestBridge bridge(std::move(config));
    HttpClient client(bridge.port());

    // The spelling of the type may vary in case, and the USB ids sent along must not affect a
    // network request.
    for (char const* type : { "network", "Network" }) {
        auto reply = client.postJson("/open-drawer",
            std::string(R"({"connection_type":")") + type + R"(","ip_address":"127.0.0.1","vendor_id":1208,"product_id":3605})");
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, opened);
    }
    // A successful reply does not show that the printer has read everything, so the test waits for
    // both connections to end.
    ASSERT_TRUE(printer.waitForClosed(2));
    // One element per connection: two pulses sent over a shared connection would give a single
    // longer element and fail.
    EXPECT_EQ(printer.connections(), (std::vector<ByteVector> { pulse, pulse }));
}

TEST(DrawerRoute, WithoutAnAddressTheDefaultHostAndPortAreUsed)
{
    FakeNetworkPrinter printer;
    RedirectingConnector connector { printer.port() };
    BridgeConfig config = testConfig();
    config.transports = connector.transports();
    TestBridge bridge(std::move(config));
    HttpClient client(bridge.port());

    // A missing address and an explicit null must both lead to the default.
    for (char const* body : { R"({"connection_type":"NETWORK"})", R"({"connection_type":"network","ip_address":null})" }) {
        auto reply = client.postJson("/open-drawer", body);
        EXPECT_EQ(reply.body, opened) << body;
    }
    ASSERT_TRUE(printer.waitForClosed(2));
    EXPECT_EQ(printer.connections(), (std::vector<ByteVector> { pulse, pulse }));
    // The callback writes this list under the same mutex, possibly from a thread of the bridge.
    std::lock_guard lock(connector.mutex);
    // Neither entry has the suffix, so opening a drawer passes no time-out to the connector.
    EXPECT_EQ(connector.asked, (std::vector<std::string> { "192.168.1.220:9100", "192.168.1.220:9100" }));
}

TEST(DrawerRoute, FailuresAreToldInTheStatus)
{
    FakeNetworkPrinter printer; // must never be reached by these requests
    BridgeConfig config = testConfig();
    config.transports = loopbackTransports();
    // The first row needs a connection that fails, so the bridge is pointed at a refusing port
    // rather than at the printer.
    config.networkPrinterPort = FakeNetworkPrinter::refusingPort();
    // This error text does not appear in the expected reply, which gives a fixed message for a
    // failed open.
    config.transports.openUsb = [](std::uint16_t, std::uint16_t) -> SinkResult {
        return std::unexpected(DeviceError::io("USB device not found"));
    };
    TestBridge bridge(std::move(config));
    HttpClient client(bridge.port());

    // The rows also fix the order of checks: with both USB ids missing, vendor_id is the one
    // named, and an ip_address does not stand in for it. An empty type is answered like an unknown
    // one.
    struct Case {
        char const* body;
        char const* status;
    } const cases[] = {
        { R"({"connection_type":"network","ip_address":"127.0.0.1"})", "Failed to open drawer: Failed to open network driver" },
        { R"({"connection_type":"usb","vendor_id":1208,"product_id":3605})", "Failed to open drawer: Failed to open USB driver" },
        { R"({"connection_type":"usb","ip_address":"127.0.0.1"})", "Failed to open drawer: Missing vendor_id for USB connection" },
        { R"({"connection_type":"usb","vendor_id":1208})", "Failed to open drawer: Missing product_id for USB connection" },
        { R"({"connection_type":"serial","ip_address":"127.0.0.1"})", "Failed to open drawer: Invalid connection type" },
        { R"({"connection_type":""})", "Failed to open drawer: Invalid connection type" },
    };
    for (auto const& c : cases) {
        auto reply = client.postJson("/open-drawer", c.body);
        EXPECT_EQ(reply.status, 200u) << c.body;
        EXPECT_EQ(reply.body, std::string(R"({"status":")") + c.status + R"("})") << c.body;
    }
    // Also shows that an ip_address in a USB or serial request does not lead to a network
    // connection.
    EXPECT_EQ(printer.acceptedCount(), 0u);
}

TEST(DrawerRoute, AJobThatThrowsIsReportedAndTheServerCarriesOn)
{
    BridgeConfig config = testConfig();
    config.transports = loopbackTransports();
    config.transports.openNetwork = [](std::string const&, std::uint16_t, std::optional<std::chrono::milliseconds>) -> SinkResult {
        throw std::runtime_error("connector crashed");
    };
    TestBridge bridge(std::move(config));
    HttpClient client(bridge.port());
    // The second round shows that the bridge still answers after the first exception.
    for (int i = 0; i < 2; ++i) {
        auto reply = client.postJson("/open-drawer", R"({"connection_type":"network","ip_address":"127.0.0.1"})");
        EXPECT_EQ(reply.status, 200u);
        // The exception's own text stays out of the reply.
        EXPECT_EQ(reply.body, R"({"status":"Failed to open drawer: Failed to execute drawer command"})");
    }
}

// Opening succeeds here and writing fails, and in that case the reply carries the system's error
// text after "IO error".
TEST(DrawerRoute, AWriteFailureShowsTheTransportsText)
{
    FakeNetworkPrinter printer(FakeNetworkPrinter::Mode::ResetMidWrite, 0);
    BridgeConfig config = testConfig();
    config.transports = loopbackTransports();
    // A sink whose peer is already gone: the connection is accepted and reset
    // before the pulse is written.
    config.transports.openNetwork = [&printer](std::string const&, std::uint16_t, std::optional<std::chrono::milliseconds>) -> SinkResult {
        auto sink = NetworkPrinterSink::open("127.0.0.1", printer.port());
        if (!sink)
            return std::unexpected(sink.error());
        // The order matters: the printer has to end the connection first, and the pause then gives
        // the reset time to arrive before the bridge gets the sink and writes.
        printer.waitForClosed(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::move(*sink);
    };
    TestBridge bridge(std::move(config));
    HttpClient client(bridge.port());
    auto reply = client.postJson("/open-drawer", R"({"connection_type":"network"})");
    // Writing to a reset connection can fail with ECONNRESET or EPIPE, depending on the socket's
    // state at that moment, so both texts pass.
    EXPECT_TRUE(reply.body == R"({"status":"Failed to open drawer: IO error: Connection reset by peer"})"
        || reply.body == R"({"status":"Failed to open drawer: IO error: Broken pipe"})")
        << reply.body;
}
