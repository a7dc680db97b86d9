#pragma once

// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port) that serves fixed
// replies by path and counts the requests for each, for tests of image
// downloads. A path it does not know gets 404 with an HTML page, like a real
// web server. A reply with an ETag or Last-Modified answers a request that
// names it (If-None-Match, If-Modified-Since) with 304; a reply with a
// Location field and a 3xx status redirects. By default it closes
// every connection after one reply; made with KeepAlive::Yes it serves each
// connection on a thread of its own for as long as the client keeps it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pexolin::test {

class FakeImageServer {
public:
    struct Reply {
        unsigned status { 200 };
        std::string contentType { "application/octet-stream" };
        std::string body;
        // Never answers: holds the connection open without a byte.
        bool hang { false };
        // Sends the body over and over without a length, until the client
        // goes away (or 1 GiB has gone out).
        bool endless { false };
        // More fields for every reply to this path, 304s included.
        std::vector<std::pair<std::string, std::string>> headers {};
        // Sent as ETag / Last-Modified; a request naming them gets 304.
        std::string etag {};
        std::string lastModified {};
        // Answers every conditional request 304 without naming a validator,
        // as some servers and caches in between do.
        bool bareNotModified { false };
    };

    enum class KeepAlive { No, Yes };

    explicit FakeImageServer(KeepAlive keepAlive = KeepAlive::No)
        : m_acceptor(m_io, { boost::asio::ip::make_address("127.0.0.1"), 0 })
        , m_keepAlive(keepAlive == KeepAlive::Yes)
    {
        m_thread = std::thread([this] { serve(); });
    }

    ~FakeImageServer()
    {
        m_stopping = true;
        boost::system::error_code ignored;
        // Wakes the blocking accept.
        boost::asio::ip::tcp::socket poke(m_io);
        poke.connect(m_acceptor.local_endpoint(), ignored);
        m_thread.join();
        {
            // Wakes the connections' blocking reads.
            std::lock_guard lock(m_mutex);
            for (auto& connection : m_connections)
                connection.socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        }
        for (auto& connection : m_connections)
            connection.thread.join();
    }

    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

    void set(std::string const& path, Reply reply)
    {
        std::lock_guard lock(m_mutex);
        m_replies[path] = std::move(reply);
    }

    unsigned requests(std::string const& path) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_counts.find(path);
        return it == m_counts.end() ? 0 : it->second;
    }

    // How many requests for `path` were answered 304.
    unsigned notModified(std::string const& path) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_notModified.find(path);
        return it == m_notModified.end() ? 0 : it->second;
    }

    // The header block of the last request for `path`, as received.
    std::string lastRequest(std::string const& path) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_lastRequests.find(path);
        return it == m_lastRequests.end() ? std::string() : it->second;
    }

    unsigned connections() const { return m_accepted; }

private:
    struct Connection {
        boost::asio::ip::tcp::socket socket;
        std::thread thread;
    };

    // The value of a request field, or empty.
    static std::string fieldOf(std::string const& head, std::string const& name)
    {
        std::string lowerHead = head;
        for (char& c : lowerHead)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string lowerName = "\r\n" + name + ":";
        for (char& c : lowerName)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = lowerHead.find(lowerName);
        if (at == std::string::npos)
            return {};
        auto start = head.find_first_not_of(' ', at + lowerName.size());
        auto end = head.find("\r\n", start);
        return head.substr(start, end - start);
    }

    void serve()
    {
        while (!m_stopping) {
            boost::asio::ip::tcp::socket socket(m_io);
            boost::system::error_code error;
            m_acceptor.accept(socket, error);
            if (error || m_stopping)
                continue;
            ++m_accepted;
            // Blocking reads are bounded: the client is the code under test.
            timeval timeout { 5, 0 };
            setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            if (!m_keepAlive) {
                boost::asio::streambuf buffer;
                answer(socket, buffer);
                continue;
            }
            std::lock_guard lock(m_mutex);
            auto& connection = m_connections.emplace_back(Connection { std::move(socket), {} });
            connection.thread = std::thread([this, &connection] {
                boost::asio::streambuf buffer;
                while (!m_stopping && answer(connection.socket, buffer)) { }
                boost::system::error_code ignored;
                connection.socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            });
        }
    }

    // Reads one request and answers it; false when the connection is done.
    bool answer(boost::asio::ip::tcp::socket& socket, boost::asio::streambuf& buffer)
    {
        boost::system::error_code error;
        std::size_t const length = boost::asio::read_until(socket, buffer, "\r\n\r\n", error);
        if (error)
            return false;
        std::string head(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_begin(buffer.data()) + length);
        buffer.consume(length);
        auto firstSpace = head.find(' ');
        auto secondSpace = head.find(' ', firstSpace + 1);
        std::string path = head.substr(firstSpace + 1, secondSpace - firstSpace - 1);

        Reply reply { 404, "text/html", "<html><body><h1>404 Not Found</h1></body></html>" };
        bool notModified = false;
        {
            std::lock_guard lock(m_mutex);
            ++m_counts[path];
            m_lastRequests[path] = head;
            if (auto it = m_replies.find(path); it != m_replies.end())
                reply = it->second;
            auto const ifNoneMatch = fieldOf(head, "If-None-Match");
            auto const ifModifiedSince = fieldOf(head, "If-Modified-Since");
            if (reply.bareNotModified)
                notModified = !ifNoneMatch.empty() || !ifModifiedSince.empty();
            else if (!ifNoneMatch.empty())
                notModified = !reply.etag.empty() && ifNoneMatch == reply.etag;
            else if (!ifModifiedSince.empty())
                notModified = !reply.lastModified.empty() && ifModifiedSince == reply.lastModified;
            if (notModified)
                ++m_notModified[path];
        }
        if (reply.hang) {
            std::lock_guard lock(m_mutex);
            m_hung.push_back(std::move(socket));
            return false;
        }
        if (reply.endless) {
            std::string const head = "HTTP/1.1 200 OK\r\nContent-Type: " + reply.contentType + "\r\nConnection: close\r\n\r\n";
            boost::asio::write(socket, boost::asio::buffer(head), error);
            std::string const chunk = reply.body.empty() ? std::string(64 * 1024, 'x') : reply.body;
            for (std::size_t sent = 0; !error && sent < (std::size_t(1) << 30); sent += chunk.size())
                boost::asio::write(socket, boost::asio::buffer(chunk), error);
            return false;
        }
        std::string fields;
        for (auto const& [name, value] : reply.headers)
            fields += name + ": " + value + "\r\n";
        bool const validators = !(notModified && reply.bareNotModified);
        if (validators && !reply.etag.empty())
            fields += "ETag: " + reply.etag + "\r\n";
        if (validators && !reply.lastModified.empty())
            fields += "Last-Modified: " + reply.lastModified + "\r\n";
        fields += m_keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
        std::string response;
        if (notModified)
            response = "HTTP/1.1 304 Not Modified\r\n" + fields + "\r\n";
        else
            response = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.contentType
                + "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n" + fields + "\r\n" + reply.body;
        boost::asio::write(socket, boost::asio::buffer(response), error);
        return !error && m_keepAlive;
    }

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    bool const m_keepAlive;
    std::thread m_thread;
    std::atomic<bool> m_stopping { false };
    std::atomic<unsigned> m_accepted { 0 };
    mutable std::mutex m_mutex;
    std::map<std::string, Reply> m_replies;
    std::map<std::string, unsigned> m_counts;
    std::map<std::string, unsigned> m_notModified;
    std::map<std::string, std::string> m_lastRequests;
    std::vector<boost::asio::ip::tcp::socket> m_hung;
    std::list<Connection> m_connections;
};

}
