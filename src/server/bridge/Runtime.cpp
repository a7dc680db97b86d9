#include "Runtime.h"

#include "BodyBuffers.h"
#include "HeapTuning.h"
#include "HttpFetch.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

namespace pexolin {

Runtime::Runtime(BlockingPool::Limits blockingLimits)
    : m_blocking(blockingLimits)
{
}

namespace {

// Gives the heap's free memory back to the system now and then, so that a
// burst of big requests does not stay resident for the life of the process.
void trimFreeMemoryEvery(boost::asio::io_context& io, std::chrono::seconds period)
{
    auto timer = std::make_shared<boost::asio::steady_timer>(io, period);
    timer->async_wait([timer, period, &io](boost::system::error_code const& error) {
        if (error)
            return;
        // Spare body buffers are otherwise let go only when the next request
        // comes, which after a burst may be never.
        BodyBuffers::process().trim();
        trimFreeMemory();
        trimFreeMemoryEvery(io, period);
    });
}

}

BlockingPool::Limits Runtime::defaultBlockingLimits()
{
    return { .minThreads = std::max(2u, std::thread::hardware_concurrency()), .maxThreads = 512, .idleTimeout = std::chrono::seconds(10) };
}

std::expected<std::unique_ptr<Runtime>, Failure> Runtime::build(unsigned workerThreads, BlockingPool::Limits blockingLimits)
{
    // The periodic trim below hands freed blocks back every ten seconds.
    keepFreedBlocksForReuse();

    unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    if (workerThreads == 0)
        workerThreads = cpus;
    try {
        std::unique_ptr<Runtime> runtime(new Runtime(blockingLimits));
        // The io_context must outlive idle periods: the listener is spawned onto it later.
        auto guard = std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(runtime->m_io.get_executor());
        for (unsigned i = 0; i < workerThreads; ++i)
            runtime->m_workers.emplace_back([io = &runtime->m_io, guard] { io->run(); });
        trimFreeMemoryEvery(runtime->m_io, std::chrono::seconds(10));
        return runtime;
    } catch (...) {
        return std::unexpected(Failure("Failed building the Runtime"));
    }
}

void Runtime::stop()
{
    m_io.stop();
    m_blocking.stop();
}

void Runtime::join()
{
    if (m_joined)
        return;
    m_joined = true;
    for (auto& worker : m_workers)
        if (worker.joinable())
            worker.join();
    m_blocking.join();
    // Downloads run on the blocking pool: none is left to use a connection.
    closeKeptConnections();
}

Runtime::~Runtime()
{
    stop();
    join();
}

}
