#pragma once

// One connection's HTTP/1.1 loop, generic over its stream so that tests can
// hand it a stream that fails any chosen read or write. The bridge runs it
// over a beast::tcp_stream; a stream type of another kind provides the three
// functions of SessionStream next to it.

#include "BlockingPool.h"
#include "BridgeConfig.h"
#include "Handlers.h"
#include "PaddedStringBody.h"
#include "RouteTable.h"
#include "Routing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pexolin {

// What every connection of one bridge shares. All of it outlives the session.
struct SessionSettings {
    BridgeConfig const& config;
    BlockingPool& blocking;
    // The Host values that name the bridge (see bridgeHosts).
    std::vector<std::string> const& hosts;
    // Once set, every reply says "Connection: close".
    std::atomic<bool> const& stopping;
};

// The time-out of the stream's next operations, and its end.
inline void setTimeout(boost::beast::tcp_stream& stream, std::chrono::steady_clock::duration after)
{
    stream.expires_after(after);
}

inline void clearTimeout(boost::beast::tcp_stream& stream)
{
    stream.expires_never();
}

// Ends the sending side; reading goes on. Failures are of no interest: the
// connection is being given up.
inline void shutdownSend(boost::beast::tcp_stream& stream)
{
    boost::beast::error_code ignored;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

template<typename Stream>
concept SessionStream = requires(Stream& stream, std::chrono::steady_clock::duration after) {
    stream.get_executor();
    setTimeout(stream, after);
    clearTimeout(stream);
    shutdownSend(stream);
};

namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// A connection that sends nothing for this long is closed; a request being
// handled (a print job on a slow printer) is never cut off by it.
inline constexpr auto idleTimeout = std::chrono::seconds(60);

// Bodies are read this much at a time; between requests a connection keeps no
// more than idleBufferSize of buffer.
inline constexpr std::size_t bodyReadSize = 64 * 1024;
inline constexpr std::size_t idleBufferSize = 16 * 1024;
// A refused request's body up to this size is read and dropped to keep the
// connection; a larger one closes it.
inline constexpr std::size_t smallBodySize = 64 * 1024;
// How long, and how much, a closing connection's remaining input is dropped.
inline constexpr auto lingerTime = std::chrono::seconds(2);
inline constexpr std::size_t lingerBytes = 64 * 1024 * 1024;

inline constexpr unsigned http11 = 11;

enum class Connection { Close, KeepAlive };
enum class Body { Send, HeadersOnly };
enum class Continue { No, Yes };

inline std::optional<std::string_view> headerValue(http::request_header<> const& header, std::string_view name)
{
    auto it = header.find(name);
    if (it == header.end())
        return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

// A reply's connection follows the request's unless the bridge is stopping.
inline Connection connectionAfter(bool requestKeepsAlive, bool stopping)
{
    return requestKeepsAlive && !stopping ? Connection::KeepAlive : Connection::Close;
}

inline Body bodyFor(http::verb method)
{
    return method == http::verb::head ? Body::HeadersOnly : Body::Send;
}

// The errors that only mean the peer left or idled out: nobody is there to
// read an answer.
inline bool isPeerGone(beast::error_code const& error)
{
    return error == http::error::end_of_stream || error == beast::error::timeout || error == asio::error::connection_reset
        || error == asio::error::eof || error == asio::error::operation_aborted;
}

inline http::response<http::string_body> toResponse(FixedReply reply, unsigned version, Connection connection, Body body)
{
    http::response<http::string_body> response { static_cast<http::status>(reply.status), version };
    if (reply.contentType)
        response.set(http::field::content_type, *reply.contentType);
    for (auto& [name, value] : reply.headers)
        response.set(name, value);
    response.keep_alive(connection == Connection::KeepAlive);
    if (body == Body::HeadersOnly) {
        response.content_length(reply.body.size());
    } else {
        response.body() = std::move(reply.body);
        response.prepare_payload();
    }
    return response;
}

inline RequestHead headOf(http::request_header<> const& header)
{
    return {
        .method = header.method_string(),
        .host = headerValue(header, "host"),
        .target = header.target(),
        .origin = headerValue(header, "origin"),
        .contentType = headerValue(header, "content-type"),
        .accessControlRequestMethod = headerValue(header, "access-control-request-method"),
        .accessControlRequestHeaders = headerValue(header, "access-control-request-headers"),
        .accessControlRequestPrivateNetwork = headerValue(header, "access-control-request-private-network"),
    };
}

template<SessionStream Stream>
class HttpSession {
public:
    HttpSession(Stream& stream, SessionSettings const& settings)
        : m_stream(stream)
        , m_settings(settings)
    {
    }

    // Serves requests until the peer leaves, a reply says "Connection: close"
    // or an operation fails; then shuts the sending side. Never throws for
    // I/O failures: they end the loop.
    asio::awaitable<void> run()
    {
        // Not `while (co_await serveOne() == …)`: g++ 12.2 (Debian 12) miscompiles
        // a co_await of an asio::awaitable in a loop's condition: the resumed
        // coroutine hits a trap instruction. No upstream report matches it yet;
        // it shows at once in any route test over a real socket. FIXME: fold it
        // back once the oldest g++ we build with (Debian's, and mingw-w64's) is
        // 13 or newer and those tests pass with it folded.
        while (true) {
            auto pending = serveOne();
            if (co_await std::move(pending) == Continue::No)
                break;
        }
        shutdownSend(m_stream);
    }

private:
    asio::awaitable<Continue> serveOne()
    {
        http::request_parser<PaddedStringBody> parser;
        parser.body_limit(m_settings.config.bodyLimit);

        setTimeout(m_stream, idleTimeout);
        auto [headerError, headerBytes] = co_await http::async_read_header(m_stream, m_buffer, parser, asTuple);
        if (headerError == http::error::body_limit) {
            co_await refuseTooLarge(parser.get().version());
            co_return Continue::No;
        }
        if (headerError) {
            // A malformed request line or header gets a plain 400; a peer
            // that went away or idled out just loses its connection.
            if (!isPeerGone(headerError)) {
                auto response = toResponse(
                    FixedReply { 400, "text/plain; charset=utf-8", "Bad Request", {} }, http11, Connection::Close, Body::Send);
                co_await http::async_write(m_stream, response, asTuple);
            }
            co_return Continue::No;
        }

        // Route, origin and content type are judged from the header alone:
        // a refused request is answered before any of its body is read.
        auto const& header = parser.get();
        Dispatch routed = dispatch(headOf(header), m_settings.config.allowedOrigins, m_settings.hosts);
        if (routed.reply) {
            auto answering = answerWithoutBody(parser, std::move(*routed.reply));
            auto const outcome = co_await std::move(answering);
            co_return outcome;
        }

        if (auto expect = headerValue(header, "expect"); expect && beast::iequals(*expect, "100-continue")) {
            http::response<http::empty_body> proceed { http::status::continue_, header.version() };
            auto [continueError, continueBytes] = co_await http::async_write(m_stream, proceed, asTuple);
            if (continueError)
                co_return Continue::No;
        }

        // Big bodies (base64 pictures) arrive in large reads rather than
        // the few hundred bytes an idle connection's buffer holds.
        m_buffer.reserve(bodyReadSize);
        auto [bodyError, bodyBytes] = co_await http::async_read(m_stream, m_buffer, parser, asTuple);
        if (bodyError) {
            if (bodyError == http::error::body_limit)
                co_await refuseTooLarge(header.version());
            // Any other failure means the connection broke mid-body: there is nobody to answer.
            co_return Continue::No;
        }
        if (m_buffer.capacity() > idleBufferSize)
            m_buffer.shrink_to_fit();
        clearTimeout(m_stream);

        auto request = parser.release();
        HandlerContext const context { m_settings.config, m_settings.blocking };
        auto pending = routed.route->run(RouteCall { request.body(), request.target(), context, routed.echoOrigin });
        FixedReply reply = co_await std::move(pending);

        auto const connection = connectionAfter(request.keep_alive(), m_settings.stopping);
        auto response = toResponse(std::move(reply), request.version(), connection, bodyFor(request.method()));
        setTimeout(m_stream, idleTimeout);
        auto [writeError, written] = co_await http::async_write(m_stream, response, asTuple);
        if (writeError || connection == Connection::Close)
            co_return Continue::No;
        co_return Continue::Yes;
    }

    asio::awaitable<void> refuseTooLarge(unsigned version)
    {
        auto response = toResponse(FixedReply { 413, "text/plain; charset=utf-8",
                                       "Request body too large: the limit is " + std::to_string(m_settings.config.bodyLimit) + " bytes", {} },
            version, Connection::Close, Body::Send);
        co_await http::async_write(m_stream, response, asTuple);
    }

    // Sends a reply decided from the header. A small body still on its way is
    // read and dropped so the connection can carry the next request; a big one
    // is not worth receiving, so the connection closes after the reply.
    asio::awaitable<Continue> answerWithoutBody(http::request_parser<PaddedStringBody>& parser, FixedReply reply)
    {
        auto const& header = parser.get();
        auto connection = connectionAfter(header.keep_alive(), m_settings.stopping);
        if (!parser.is_done()) {
            auto const length = parser.content_length();
            if (length && *length <= smallBodySize) {
                auto [bodyError, bodyBytes] = co_await http::async_read(m_stream, m_buffer, parser, asTuple);
                if (bodyError)
                    co_return Continue::No;
            } else {
                connection = Connection::Close;
            }
        }
        auto response = toResponse(std::move(reply), header.version(), connection, bodyFor(header.method()));
        setTimeout(m_stream, idleTimeout);
        auto [writeError, written] = co_await http::async_write(m_stream, response, asTuple);
        if (writeError)
            co_return Continue::No;
        if (connection == Connection::Close) {
            co_await lingeringClose();
            co_return Continue::No;
        }
        co_return Continue::Yes;
    }

    // Closing a socket with unread bytes makes the kernel send a reset, which
    // may destroy the reply before the client has read it. The sending side is
    // shut first, and what the client still sends is dropped for a while.
    asio::awaitable<void> lingeringClose()
    {
        shutdownSend(m_stream);
        setTimeout(m_stream, lingerTime);
        std::array<char, 16 * 1024> sink;
        for (std::size_t dropped = 0; dropped < lingerBytes;) {
            auto [readError, n] = co_await m_stream.async_read_some(asio::buffer(sink), asTuple);
            if (readError)
                break;
            dropped += n;
        }
    }

    Stream& m_stream;
    SessionSettings const& m_settings;
    beast::flat_buffer m_buffer;
};

}

// Serves one connection until it ends (see HttpSession::run). The stream and
// the settings must outlive the returned awaitable.
template<SessionStream Stream>
boost::asio::awaitable<void> serveHttp(Stream& stream, SessionSettings const& settings)
{
    detail::HttpSession<Stream> session(stream, settings);
    co_await session.run();
}

}
