#include "Server.h"

#include "HttpSession.h"
#include "ListenSocket.h"
#include "Routing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <chrono>
#include <utility>

namespace pexolin {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// After a failed accept (out of descriptors, most likely) the listener is
// still readable: retrying at once would spin. Connections that end meanwhile
// free descriptors, so a short pause is enough to take new ones again.
constexpr auto acceptBackOff = std::chrono::milliseconds(100);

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
    SessionSettings settings { config, runtime.blocking(), hosts, stopped };

    State(BridgeConfig config_, Runtime& runtime_)
        : config(std::move(config_))
        , runtime(runtime_)
        , acceptor(asio::make_strand(runtime_.io()))
    {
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
        beast::tcp_stream stream(std::move(socket));
        co_await serveHttp(stream, self->settings);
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

std::expected<std::shared_ptr<Bridge>, Failure> Bridge::bind(BridgeConfig config, Runtime& runtime)
{
    auto const where = config.address + ":" + std::to_string(config.port);
    auto fail = [&](beast::error_code const& error) {
        return std::unexpected(Failure("error binding to " + where + ": " + error.message()));
    };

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

void startBridgeBesideWindow(Runtime& runtime, std::function<void(std::string const& reason)> cannotBind)
{
    asio::post(runtime.io(), [&runtime, cannotBind = std::move(cannotBind)] {
        auto bridge = Bridge::bind(BridgeConfig::fromBuildSettings(), runtime);
        if (!bridge) {
            cannotBind(bridge.error().message);
            return;
        }
        (*bridge)->start();
        // Never stopped on its own: it goes with the process.
        static std::shared_ptr<Bridge> running;
        running = std::move(*bridge);
    });
}

}
