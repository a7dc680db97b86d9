#include "HttpSession.h"

#include "FakeNetworkPrinter.h"
#include "TestBridge.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <vector>

using namespace pexolin;
using namespace pexolin::test;

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// A connection whose peer has sent `input` and then closed its sending side,
// and which breaks at its n-th operation (reads and writes counted together,
// from 0): that operation and every later one fail, as on a reset socket.
// Each operation moves at most `chunk` bytes, so a request takes many reads and
// a reply many writes. Completions are posted, never run inside the call.
class FaultyStream {
public:
    using executor_type = asio::any_io_executor;

    enum class Operation { Read, Write };

    FaultyStream(executor_type executor, std::string input, std::size_t failAt, std::size_t chunk = 16)
        : m_executor(std::move(executor))
        , m_input(std::move(input))
        , m_failAt(failAt)
        , m_chunk(chunk)
    {
    }

    executor_type get_executor() const { return m_executor; }

    template<typename MutableBuffers, typename Token>
    auto async_read_some(MutableBuffers const& buffers, Token&& token)
    {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, MutableBuffers const& into) {
                beast::error_code error;
                std::size_t n = 0;
                if (failsNow(Operation::Read)) {
                    error = asio::error::connection_reset;
                } else if (m_read == m_input.size()) {
                    error = asio::error::eof;
                } else {
                    n = asio::buffer_copy(into, asio::buffer(m_input.data() + m_read, std::min(m_chunk, m_input.size() - m_read)));
                    m_read += n;
                }
                complete(std::move(handler), error, n);
            },
            token, buffers);
    }

    template<typename ConstBuffers, typename Token>
    auto async_write_some(ConstBuffers const& buffers, Token&& token)
    {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, ConstBuffers const& from) {
                beast::error_code error;
                std::size_t n = 0;
                if (failsNow(Operation::Write)) {
                    error = asio::error::broken_pipe;
                } else {
                    std::string chunk(std::min(m_chunk, asio::buffer_size(from)), '\0');
                    n = asio::buffer_copy(asio::buffer(chunk), from);
                    m_output.append(chunk, 0, n);
                }
                complete(std::move(handler), error, n);
            },
            token, buffers);
    }

    // Which operation broke, and whether the peer's whole request had been
    // read by then; nullopt when the run never reached the n-th operation.
    std::optional<Operation> failed() const { return m_failed; }
    bool requestWasWholeAtFailure() const { return m_wholeAtFailure; }
    std::string const& output() const { return m_output; }
    bool shutDown() const { return m_shutDown; }
    void markShutDown() { m_shutDown = true; }

private:
    bool failsNow(Operation operation)
    {
        if (m_failed)
            return true;
        if (m_operations++ != m_failAt)
            return false;
        m_failed = operation;
        m_wholeAtFailure = m_read == m_input.size();
        return true;
    }

    template<typename Handler>
    void complete(Handler handler, beast::error_code error, std::size_t n)
    {
        auto executor = asio::get_associated_executor(handler, m_executor);
        asio::post(executor, [handler = std::move(handler), error, n]() mutable { handler(error, n); });
    }

    executor_type m_executor;
    std::string m_input;
    std::size_t m_read { 0 };
    std::string m_output;
    std::size_t m_failAt;
    std::size_t m_chunk;
    std::size_t m_operations { 0 };
    std::optional<Operation> m_failed;
    bool m_wholeAtFailure { false };
    bool m_shutDown { false };
};

// A test stream has no clock: time-outs are the socket's business.
void setTimeout(FaultyStream&, std::chrono::steady_clock::duration)
{
}
void clearTimeout(FaultyStream&)
{
}
void shutdownSend(FaultyStream& stream)
{
    stream.markShutDown();
}

std::string const printBody
    = R"({"ticket_data":[{"type":"text","text":"Mesa 4"},{"type":"text","text":"Pedido 17"}],"connection_type":"network","ip_address":"127.0.0.1","max_length":32})";

// Keep-alive, so a run also reaches the read of a next request that never comes.
std::string const printRequest = "POST /print HTTP/1.1\r\nHost: 127.0.0.1:5173\r\nContent-Type: application/json\r\nContent-Length: "
    + std::to_string(printBody.size()) + "\r\n\r\n" + printBody;

std::string const printedReply = R"({"status":"Printed successfully"})";

}

// Every I/O operation of a print request fails in turn, until a run needs
// fewer operations than the one set to fail. However the connection breaks,
// the session ends on its own, and the printer gets the ticket once or, when
// the request never arrived whole, not at all.
TEST(HttpSession, APrintSurvivesAFailureAtEveryReadAndWrite)
{
    auto runtime = Runtime::build(2);
    ASSERT_TRUE(runtime) << runtime.error().message;
    auto const hosts = bridgeHosts("127.0.0.1", 5173);
    std::atomic<bool> const stopping { false };

    std::vector<std::vector<std::uint8_t>> printedTickets;
    bool finished = false;
    // Far more than a request of this size takes in 16-byte operations.
    constexpr std::size_t runBound = 200;
    for (std::size_t failAt = 0; failAt < runBound && !finished; ++failAt) {
        SCOPED_TRACE("operation " + std::to_string(failAt) + " fails");
        FakeNetworkPrinter printer;
        printer.setStatusAnswers(FakeNetworkPrinter::answering({ 0x12, 0x12, 0x12, 0x12 }));
        BridgeConfig config = testConfig();
        config.networkPrinterPort = printer.port();
        SessionSettings const settings { config, (*runtime)->blocking(), hosts, stopping };

        auto strand = asio::make_strand((*runtime)->io());
        FaultyStream stream(strand, printRequest, failAt);
        std::promise<std::exception_ptr> ended;
        auto end = ended.get_future();
        asio::co_spawn(strand, serveHttp(stream, settings), [&ended](std::exception_ptr thrown) { ended.set_value(thrown); });
        ASSERT_EQ(end.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the session did not end";
        EXPECT_FALSE(end.get()) << "the session threw";
        EXPECT_TRUE(stream.shutDown());

        if (!stream.failed()) {
            finished = true;
            EXPECT_TRUE(stream.output().starts_with("HTTP/1.1 200 OK\r\n")) << stream.output();
            EXPECT_TRUE(stream.output().ends_with(printedReply)) << stream.output();
        }
        if (stream.failed() && !stream.requestWasWholeAtFailure()) {
            // Nothing of a request cut short reaches a printer.
            EXPECT_EQ(printer.acceptedCount(), 0u);
            EXPECT_EQ(stream.output(), "");
            continue;
        }
        ASSERT_TRUE(printer.waitForClosed(1));
        auto const connections = printer.connections();
        ASSERT_EQ(connections.size(), 1u) << "printed more than once";
        printedTickets.push_back(connections.front());
    }
    EXPECT_TRUE(finished) << "still failing after " << runBound << " operations";
    // The whole ticket every time, the same bytes as the run without a failure.
    ASSERT_FALSE(printedTickets.empty());
    for (auto const& ticket : printedTickets)
        EXPECT_EQ(ticket, printedTickets.back());
}
