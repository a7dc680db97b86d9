#pragma once

// A real bridge on an ephemeral loopback port and a real HTTP client for it.

#include "BridgeConfig.h"
#include "Runtime.h"
#include "Server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace pexolin::test {

inline std::vector<std::string> const testOrigins { "https://admin.pexolin.app", "http://localhost:3000" };

// The system's transports, except that network printers may only be on
// loopback: a test that forgot to inject a connector for the default printer
// (192.168.1.220) fails to open it instead of sending traffic there. Only an
// address is taken, never a name that merely starts like one ("127.example"
// would go to DNS), besides "localhost".
inline bool isLoopbackHost(std::string const& host)
{
    boost::system::error_code error;
    auto const address = boost::asio::ip::make_address(host, error);
    return host == "localhost" || (!error && address.is_loopback());
}

inline Transports loopbackTransports()
{
    Transports transports = systemTransports();
    transports.openNetwork = [open = transports.openNetwork](std::string const& host, std::uint16_t port,
                                 std::optional<std::chrono::milliseconds> timeout) -> SinkResult {
        if (!isLoopbackHost(host))
            return std::unexpected(DeviceError::io("tests reach loopback printers only, not " + host));
        return open(host, port, timeout);
    };
    transports.openNetworkLink = [open = transports.openNetworkLink](std::string const& host, std::uint16_t port) -> LinkResult {
        if (!isLoopbackHost(host))
            return std::unexpected(DeviceError::io("tests reach loopback printers only, not " + host));
        return open(host, port);
    };
    return transports;
}

// Config for tests: loopback, ephemeral port, the default origins, and
// transports that reach loopback printers only.
inline BridgeConfig testConfig()
{
    BridgeConfig config;
    config.address = "127.0.0.1";
    config.port = 0;
    config.allowedOrigins = testOrigins;
    config.transports = loopbackTransports();
    return config;
}

class TestBridge {
public:
    explicit TestBridge(BridgeConfig config = testConfig(), unsigned workers = 2)
    {
        auto runtime = Runtime::build(workers);
        if (!runtime)
            throw std::runtime_error(runtime.error().message);
        m_runtime = std::move(*runtime);
        auto bridge = Bridge::bind(std::move(config), *m_runtime);
        if (!bridge)
            throw std::runtime_error(bridge.error().message);
        m_bridge = std::move(*bridge);
        m_bridge->start();
    }

    ~TestBridge()
    {
        m_bridge->stop();
        m_runtime->stop();
        m_runtime->join();
    }

    std::uint16_t port() const { return m_bridge->port(); }
    Runtime& runtime() { return *m_runtime; }

private:
    std::unique_ptr<Runtime> m_runtime;
    std::shared_ptr<Bridge> m_bridge;
};

struct HttpReply {
    unsigned status {};
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;

    std::optional<std::string> header(std::string const& name) const
    {
        auto it = headers.find(name);
        if (it == headers.end())
            return std::nullopt;
        return it->second;
    }
};

// A blocking HTTP/1.1 client over one keep-alive connection, with a time-out
// on every exchange so a hung server fails the test instead of hanging it.
// Sends Host 127.0.0.1:PORT, as a browser would; a "host" entry in a request's
// headers replaces it.
class HttpClient {
public:
    explicit HttpClient(std::uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(20))
        : m_stream(m_io)
        , m_port(port)
        , m_timeout(timeout)
    {
        m_stream.expires_after(m_timeout);
        m_stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    }

    HttpReply send(std::string const& method, std::string const& target, std::string body = {},
        std::vector<std::pair<std::string, std::string>> const& headers = {})
    {
        namespace http = boost::beast::http;
        http::request<http::string_body> request;
        request.method_string(method);
        request.target(target);
        request.version(11);
        request.set(http::field::host, "127.0.0.1:" + std::to_string(m_port));
        for (auto const& [name, value] : headers)
            request.set(name, value);
        request.body() = std::move(body);
        if (!request.body().empty() || method == "POST")
            request.prepare_payload();

        m_stream.expires_after(m_timeout);
        http::write(m_stream, request);
        http::response_parser<http::string_body> parser;
        parser.body_limit(1u << 30);
        if (method == "HEAD")
            parser.skip(true);
        http::read(m_stream, m_buffer, parser);
        auto response = parser.release();

        HttpReply reply;
        reply.status = response.result_int();
        for (auto const& field : response) {
            std::string name(field.name_string());
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            reply.headers[name] = std::string(field.value());
        }
        reply.body = std::move(response.body());
        return reply;
    }

    // POST with a JSON body and the JSON content type.
    HttpReply postJson(std::string const& target, std::string body, std::vector<std::pair<std::string, std::string>> headers = {})
    {
        headers.emplace_back("content-type", "application/json");
        return send("POST", target, std::move(body), headers);
    }

    boost::beast::tcp_stream& stream() { return m_stream; }

private:
    boost::asio::io_context m_io;
    boost::beast::tcp_stream m_stream;
    std::uint16_t m_port;
    boost::beast::flat_buffer m_buffer;
    std::chrono::seconds m_timeout;
};

}
