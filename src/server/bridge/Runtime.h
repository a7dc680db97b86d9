#pragma once

#include "BlockingPool.h"
#include "Failure.h"

#include <boost/asio/io_context.hpp>

#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pexolin {

// The process's one asynchronous runtime: an io_context run by one thread per
// logical processor for the server and every handler, and a separate pool that
// grows on demand for blocking work (printer and drawer jobs, downloads, USB
// listings), awaited from the handlers.
class Runtime {
public:
    // Fails with "Failed building the Runtime" when threads cannot be started.
    // workerThreads 0 means one per logical processor.
    static std::expected<std::unique_ptr<Runtime>, Failure> build(
        unsigned workerThreads = 0, BlockingPool::Limits blockingLimits = defaultBlockingLimits());

    // At least one thread per logical processor kept ready; up to 512 threads,
    // the bridge's connection bound, so that no job ever waits for a thread.
    static BlockingPool::Limits defaultBlockingLimits();

    ~Runtime();

    boost::asio::io_context& io() { return m_io; }
    BlockingPool& blocking() { return m_blocking; }

    // Stops the io_context; running handlers are abandoned. Safe from any thread.
    void stop();
    // Waits for the worker threads and the blocking pool to finish.
    void join();

private:
    explicit Runtime(BlockingPool::Limits blockingLimits);

    boost::asio::io_context m_io;
    BlockingPool m_blocking;
    std::vector<std::thread> m_workers;
    bool m_joined { false };
};

}
