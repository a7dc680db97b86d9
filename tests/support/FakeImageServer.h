#pragma once

// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port) that serves fixed
// replies by path and counts the requests for each, for tests of image
// downloads. One request per connection; a path it does not know gets 404
// with an HTML page, like a real web server.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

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
    };

    FakeImageServer()
        : m_acceptor(m_io, { boost::asio::ip::make_address("127.0.0.1"), 0 })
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

private:
    void serve()
    {
        while (!m_stopping) {
            boost::asio::ip::tcp::socket socket(m_io);
            boost::system::error_code error;
            m_acceptor.accept(socket, error);
            if (error || m_stopping)
                continue;
            // Blocking reads are bounded: the client is the code under test.
            timeval timeout { 5, 0 };
            setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            boost::asio::streambuf request;
            boost::asio::read_until(socket, request, "\r\n\r\n", error);
            if (error)
                continue;
            std::string head(boost::asio::buffers_begin(request.data()), boost::asio::buffers_end(request.data()));
            auto firstSpace = head.find(' ');
            auto secondSpace = head.find(' ', firstSpace + 1);
            std::string path = head.substr(firstSpace + 1, secondSpace - firstSpace - 1);

            Reply reply { 404, "text/html", "<html><body><h1>404 Not Found</h1></body></html>" };
            {
                std::lock_guard lock(m_mutex);
                ++m_counts[path];
                if (auto it = m_replies.find(path); it != m_replies.end())
                    reply = it->second;
            }
            if (reply.hang) {
                m_hung.push_back(std::move(socket));
                continue;
            }
            if (reply.endless) {
                std::string const head = "HTTP/1.1 200 OK\r\nContent-Type: " + reply.contentType + "\r\nConnection: close\r\n\r\n";
                boost::asio::write(socket, boost::asio::buffer(head), error);
                std::string const chunk = reply.body.empty() ? std::string(64 * 1024, 'x') : reply.body;
                for (std::size_t sent = 0; !error && sent < (std::size_t(1) << 30); sent += chunk.size())
                    boost::asio::write(socket, boost::asio::buffer(chunk), error);
                continue;
            }
            std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.contentType
                + "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
            boost::asio::write(socket, boost::asio::buffer(response), error);
        }
    }

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::thread m_thread;
    std::atomic<bool> m_stopping { false };
    mutable std::mutex m_mutex;
    std::map<std::string, Reply> m_replies;
    std::map<std::string, unsigned> m_counts;
    std::vector<boost::asio::ip::tcp::socket> m_hung;
};

}
