#include "Server.h"

#include "BodyBuffers.h"
#include "Handlers.h"
#include "JsonCodec.h"
#include "ListenSocket.h"
#include "Routing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <utility>

namespace pexolin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// A request body that leaves room after its text for the JSON reader to
// parse it in place, so a body of many megabytes is held once, not twice.
struct PaddedStringBody {
    using value_type = std::string;

    class reader {
    public:
        template<bool isRequest, class Fields>
        explicit reader(http::header<isRequest, Fields>&, value_type& body)
            : m_body(body)
        {
        }

        // The declared length is not reserved up front: a client that
        // announces 64 MiB and sends nothing must not pin 64 MiB. Memory comes
        // as bytes arrive, from a spare buffer when there is one.
        void init(boost::optional<std::uint64_t> const& length, beast::error_code& ec)
        {
            if (length && *length > m_body.max_size() - jsonScanPadding) {
                ec = http::error::buffer_overflow;
                return;
            }
            if (length)
                m_declared = static_cast<std::size_t>(*length);
            ec = {};
        }

        template<class ConstBufferSequence>
        std::size_t put(ConstBufferSequence const& buffers, beast::error_code& ec)
        {
            auto const extra = beast::buffer_bytes(buffers);
            auto const size = m_body.size();
            if (extra > m_body.max_size() - jsonScanPadding - size) {
                ec = http::error::buffer_overflow;
                return 0;
            }
            if (size + extra + jsonScanPadding > m_body.capacity())
                grow(size + extra);
            m_body.resize(size + extra);
            char* destination = m_body.data() + size;
            for (auto buffer : beast::buffers_range_ref(buffers)) {
                std::memcpy(destination, buffer.data(), buffer.size());
                destination += buffer.size();
            }
            ec = {};
            return extra;
        }

        void finish(beast::error_code& ec)
        {
            // Usually free: geometric growth leaves room for the padding.
            m_body.reserve(m_body.size() + jsonScanPadding);
            ec = {};
        }

    private:
        void grow(std::size_t needed)
        {
            std::size_t const whole = std::max(needed, m_declared) + jsonScanPadding;
            std::string spare = BodyBuffers::process().take(whole);
            if (spare.capacity() >= whole) {
                spare.append(m_body);
                BodyBuffers::process().give(std::exchange(m_body, std::move(spare)));
                return;
            }
            m_body.reserve(std::max(needed + jsonScanPadding, 2 * m_body.capacity()));
        }

        value_type& m_body;
        std::size_t m_declared { 0 };
    };
};

using Request = http::request<PaddedStringBody>;

// A connection that sends nothing for this long is closed; a request being
// handled (a print job on a slow printer) is never cut off by it.
constexpr auto idleTimeout = std::chrono::seconds(60);

// Bodies are read this much at a time; between requests a connection keeps no
// more than idleBufferSize of buffer.
constexpr std::size_t bodyReadSize = 64 * 1024;
constexpr std::size_t idleBufferSize = 16 * 1024;
// A refused request's body up to this size is read and dropped to keep the
// connection; a larger one closes it.
constexpr std::size_t smallBodySize = 64 * 1024;
// How long, and how much, a closing connection's remaining input is dropped.
constexpr auto lingerTime = std::chrono::seconds(2);
constexpr std::size_t lingerBytes = 64 * 1024 * 1024;
// After a failed accept (out of descriptors, most likely) the listener is
// still readable: retrying at once would spin. Connections that end meanwhile
// free descriptors, so a short pause is enough to take new ones again.
constexpr auto acceptBackOff = std::chrono::milliseconds(100);

std::optional<std::string_view> headerValue(http::request_header<> const& header, std::string_view name)
{
    auto it = header.find(name);
    if (it == header.end())
        return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

enum class Connection { Close, KeepAlive };
enum class Body { Send, HeadersOnly };

constexpr unsigned http11 = 11;

// A reply's connection follows the request's unless the bridge is stopping.
Connection connectionAfter(bool requestKeepsAlive, bool stopping)
{
    return requestKeepsAlive && !stopping ? Connection::KeepAlive : Connection::Close;
}

Body bodyFor(http::verb method)
{
    return method == http::verb::head ? Body::HeadersOnly : Body::Send;
}

// The errors that only mean the peer left or idled out: nobody is there to
// read an answer.
bool isPeerGone(beast::error_code const& error)
{
    return error == http::error::end_of_stream || error == beast::error::timeout || error == asio::error::connection_reset
        || error == asio::error::eof || error == asio::error::operation_aborted;
}

http::response<http::string_body> toResponse(FixedReply reply, unsigned version, Connection connection, Body body)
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

FixedReply jsonReply(std::string body, std::optional<std::string> const& origin)
{
    FixedReply reply { 200, "application/json", std::move(body), {} };
    if (origin)
        reply.headers.emplace_back("access-control-allow-origin", *origin);
    return reply;
}

}

// Shared by the bridge, its accept loop and every connection: a connection
// that outlives the Bridge object (a print job still running when the bridge
// is stopped and dropped) still has its configuration to finish with.
struct Bridge::State : std::enable_shared_from_this<State> {
    BridgeConfig config;
    Runtime& runtime;
    tcp::acceptor acceptor;
    std::uint16_t port {};
    // The Host values that name this bridge, known once the port is bound.
    std::vector<std::string> hosts;
    std::atomic<bool> stopped { false };
    std::atomic<std::size_t> connections { 0 };

    State(BridgeConfig config_, Runtime& runtime_)
        : config(std::move(config_))
        , runtime(runtime_)
        , acceptor(asio::make_strand(runtime_.io()))
    {
    }

    asio::awaitable<FixedReply> answer(Request& request, Dispatch const& routed)
    {
        HandlerContext context { config, runtime.blocking() };
        auto& body = request.body();
        switch (routed.route) {
        case Route::Print: {
            auto decoded = decodePrintRequestInPlace(body);
            // The ticket now holds its own copy of everything it needs.
            BodyBuffers::process().give(std::exchange(body, std::string()));
            if (!decoded)
                co_return deserializeError(decoded.error());
            auto reply = co_await handlePrint(std::move(*decoded), context);
            co_return jsonReply(encodeJson(reply), routed.echoOrigin);
        }
        case Route::OpenDrawer: {
            auto decoded = decodeDrawerRequestInPlace(body);
            BodyBuffers::process().give(std::exchange(body, std::string()));
            if (!decoded)
                co_return deserializeError(decoded.error());
            auto reply = co_await handleOpenDrawer(std::move(*decoded), context);
            co_return jsonReply(encodeJson(reply), routed.echoOrigin);
        }
        case Route::PrinterStatus: {
            auto decoded = decodeDrawerRequestInPlace(body);
            BodyBuffers::process().give(std::exchange(body, std::string()));
            if (!decoded)
                co_return deserializeError(decoded.error());
            auto reply = co_await handlePrinterStatus(std::move(*decoded), context);
            co_return jsonReply(encodeJson(reply), routed.echoOrigin);
        }
        case Route::Preview: {
            auto decoded = decodePrintRequestInPlace(body);
            BodyBuffers::process().give(std::exchange(body, std::string()));
            if (!decoded)
                co_return deserializeError(decoded.error());
            std::string_view const target = request.target();
            auto const question = target.find('?');
            auto const query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
            auto reply = co_await handlePreview(std::move(*decoded), query, context);
            if (auto* status = std::get_if<StatusReply>(&reply))
                co_return jsonReply(encodeJson(*status), routed.echoOrigin);
            FixedReply picture { 200, "image/png", std::move(std::get<PreviewPicture>(reply).png), {} };
            if (routed.echoOrigin)
                picture.headers.emplace_back("access-control-allow-origin", *routed.echoOrigin);
            co_return picture;
        }
        case Route::UsbPrinters: {
            auto list = co_await handleUsbPrinters(context);
            co_return jsonReply(encodeJson(list), routed.echoOrigin);
        }
        case Route::Root:
            break;
        }
        co_return FixedReply { 404, std::nullopt, {}, {} };
    }

    asio::awaitable<void> refuseTooLarge(beast::tcp_stream& stream, unsigned version)
    {
        auto response = toResponse(FixedReply { 413, "text/plain; charset=utf-8",
                                       "Request body too large: the limit is " + std::to_string(config.bodyLimit) + " bytes", {} },
            version, Connection::Close, Body::Send);
        co_await http::async_write(stream, response, asTuple);
    }

    enum class Continue { No, Yes };

    // Sends a reply decided from the header. A small body still on its way is
    // read and dropped so the connection can carry the next request; a big one
    // is not worth receiving, so the connection closes after the reply.
    asio::awaitable<Continue> answerWithoutBody(
        beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<PaddedStringBody>& parser, FixedReply reply)
    {
        auto const& header = parser.get();
        auto connection = connectionAfter(header.keep_alive(), stopped);
        if (!parser.is_done()) {
            auto const length = parser.content_length();
            if (length && *length <= smallBodySize) {
                auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, asTuple);
                if (bodyError)
                    co_return Continue::No;
            } else {
                connection = Connection::Close;
            }
        }
        auto response = toResponse(std::move(reply), header.version(), connection, bodyFor(header.method()));
        stream.expires_after(idleTimeout);
        auto [writeError, written] = co_await http::async_write(stream, response, asTuple);
        if (writeError)
            co_return Continue::No;
        if (connection == Connection::Close) {
            co_await lingeringClose(stream);
            co_return Continue::No;
        }
        co_return Continue::Yes;
    }

    // Closing a socket with unread bytes makes the kernel send a reset, which
    // may destroy the reply before the client has read it. The sending side is
    // shut first, and what the client still sends is dropped for a while.
    asio::awaitable<void> lingeringClose(beast::tcp_stream& stream)
    {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.expires_after(lingerTime);
        std::array<char, 16 * 1024> sink;
        for (std::size_t dropped = 0; dropped < lingerBytes;) {
            auto [readError, n] = co_await stream.async_read_some(asio::buffer(sink), asTuple);
            if (readError)
                break;
            dropped += n;
        }
    }

    asio::awaitable<void> session(tcp::socket socket)
    {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        while (true) {
            http::request_parser<PaddedStringBody> parser;
            parser.body_limit(config.bodyLimit);

            stream.expires_after(idleTimeout);
            auto [headerError, headerBytes] = co_await http::async_read_header(stream, buffer, parser, asTuple);
            if (headerError == http::error::body_limit) {
                co_await refuseTooLarge(stream, parser.get().version());
                break;
            }
            if (headerError) {
                // A malformed request line or header gets a plain 400; a peer
                // that went away or idled out just loses its connection.
                if (!isPeerGone(headerError)) {
                    auto response = toResponse(
                        FixedReply { 400, "text/plain; charset=utf-8", "Bad Request", {} }, http11, Connection::Close, Body::Send);
                    co_await http::async_write(stream, response, asTuple);
                }
                break;
            }

            // Route, origin and content type are judged from the header alone:
            // a refused request is answered before any of its body is read.
            auto const& header = parser.get();
            RequestHead head {
                .method = header.method_string(),
                .host = headerValue(header, "host"),
                .target = header.target(),
                .origin = headerValue(header, "origin"),
                .contentType = headerValue(header, "content-type"),
                .accessControlRequestMethod = headerValue(header, "access-control-request-method"),
                .accessControlRequestHeaders = headerValue(header, "access-control-request-headers"),
                .accessControlRequestPrivateNetwork = headerValue(header, "access-control-request-private-network"),
            };
            Dispatch routed = dispatch(head, config.allowedOrigins, hosts);
            if (routed.reply) {
                auto const outcome = co_await answerWithoutBody(stream, buffer, parser, std::move(*routed.reply));
                if (outcome == Continue::No)
                    break;
                continue;
            }

            if (auto expect = headerValue(header, "expect"); expect && beast::iequals(*expect, "100-continue")) {
                http::response<http::empty_body> proceed { http::status::continue_, header.version() };
                auto [continueError, continueBytes] = co_await http::async_write(stream, proceed, asTuple);
                if (continueError)
                    break;
            }

            // Big bodies (base64 pictures) arrive in large reads rather than
            // the few hundred bytes an idle connection's buffer holds.
            buffer.reserve(bodyReadSize);
            auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, asTuple);
            if (bodyError) {
                if (bodyError == http::error::body_limit)
                    co_await refuseTooLarge(stream, header.version());
                // Any other failure means the connection broke mid-body: there is nobody to answer.
                break;
            }
            if (buffer.capacity() > idleBufferSize)
                buffer.shrink_to_fit();
            stream.expires_never();

            auto request = parser.release();
            FixedReply reply = co_await answer(request, routed);

            auto const connection = connectionAfter(request.keep_alive(), stopped);
            auto response = toResponse(std::move(reply), request.version(), connection, bodyFor(request.method()));
            stream.expires_after(idleTimeout);
            auto [writeError, written] = co_await http::async_write(stream, response, asTuple);
            if (writeError || connection == Connection::Close)
                break;
        }
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    // A coroutine of its own, not a member: its frame holds the state, so the
    // state lives as long as the connection. The count is given back however
    // the frame ends, destroyed unfinished by a stopping runtime included.
    static asio::awaitable<void> serve(std::shared_ptr<State> self, tcp::socket socket)
    {
        struct Counted {
            std::shared_ptr<State> state;
            ~Counted() { --state->connections; }
        } counted { self };
        co_await self->session(std::move(socket));
    }

    static asio::awaitable<void> acceptLoop(std::shared_ptr<State> self)
    {
        asio::steady_timer backOff(self->acceptor.get_executor());
        while (!self->stopped) {
            auto [error, socket] = co_await self->acceptor.async_accept(asio::make_strand(self->runtime.io()), asTuple);
            if (error) {
                if (error == asio::error::operation_aborted || self->stopped)
                    co_return;
                // Out of descriptors or similar: keep serving the connections
                // we have, and try again after a pause.
                backOff.expires_after(acceptBackOff);
                co_await backOff.async_wait(asTuple);
                continue;
            }
            // Over the bound the connection is closed unread: it costs an
            // accept and a close, and the connections already open keep
            // their memory, threads and descriptors.
            if (self->connections >= self->config.maxConnections)
                continue;
            ++self->connections;
            keepFromChildren(socket.native_handle());
            socket.set_option(tcp::no_delay(true), error);
            auto executor = socket.get_executor();
            asio::co_spawn(executor, serve(self, std::move(socket)), asio::detached);
        }
    }
};

Bridge::Bridge(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

Bridge::~Bridge()
{
    // Connections still open finish their current request on the shared state.
    // Posting the close fails only for want of memory; the listener then
    // closes with the runtime, which owns its executor.
    try {
        stop();
    } catch (...) {
    }
}

std::expected<std::shared_ptr<Bridge>, std::string> Bridge::bind(BridgeConfig config, Runtime& runtime)
{
    auto const where = config.address + ":" + std::to_string(config.port);
    auto fail = [&](beast::error_code const& error) { return std::unexpected("error binding to " + where + ": " + error.message()); };

    auto state = std::make_shared<State>(std::move(config), runtime);
    beast::error_code error;
    auto address = asio::ip::make_address(state->config.address, error);
    if (error)
        return fail(error);
    tcp::endpoint endpoint { address, state->config.port };
    state->acceptor.open(endpoint.protocol(), error);
    if (!error)
        prepareListener(state->acceptor, error);
    if (!error)
        state->acceptor.bind(endpoint, error);
    if (!error)
        state->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return fail(error);
    state->port = state->acceptor.local_endpoint().port();
    state->hosts = bridgeHosts(state->config.address, state->port);
    return std::shared_ptr<Bridge>(new Bridge(std::move(state)));
}

std::uint16_t Bridge::port() const
{
    return m_state->port;
}

BridgeConfig const& Bridge::config() const
{
    return m_state->config;
}

void Bridge::start()
{
    asio::co_spawn(m_state->acceptor.get_executor(), State::acceptLoop(m_state), asio::detached);
}

void Bridge::stop()
{
    m_state->stopped = true;
    asio::post(m_state->acceptor.get_executor(), [state = m_state] {
        beast::error_code ignored;
        state->acceptor.close(ignored);
    });
}

}
