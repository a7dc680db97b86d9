#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pexolin {

// The process's one asynchronous runtime: an io_context run by one thread per
// logical processor for the server and every handler, and a separate pool for
// blocking printer and drawer jobs, awaited from the handlers.
class Runtime {
public:
    // Fails with "Failed building the Runtime" when threads cannot be started.
    static std::expected<std::unique_ptr<Runtime>, std::string> build(unsigned workerThreads = 0);

    ~Runtime();

    boost::asio::io_context& io() { return m_io; }
    boost::asio::thread_pool& blocking() { return m_blocking; }

    // Stops the io_context; running handlers are abandoned. Safe from any thread.
    void stop();
    // Waits for the worker threads and the blocking pool to finish.
    void join();

private:
    explicit Runtime(unsigned blockingThreads);

    boost::asio::io_context m_io;
    boost::asio::thread_pool m_blocking;
    std::vector<std::thread> m_workers;
    bool m_joined { false };
};

}
