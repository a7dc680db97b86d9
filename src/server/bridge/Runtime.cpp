#include "Runtime.h"

#include <boost/asio/executor_work_guard.hpp>

#include <malloc.h>

#include <algorithm>
#include <optional>

namespace pexolin {

Runtime::Runtime(BlockingPool::Limits blockingLimits)
    : m_blocking(blockingLimits)
{
}

BlockingPool::Limits Runtime::defaultBlockingLimits()
{
    return { .minThreads = std::max(2u, std::thread::hardware_concurrency()), .maxThreads = 512, .idleTimeout = std::chrono::seconds(10) };
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(unsigned workerThreads, BlockingPool::Limits blockingLimits)
{
    // Requests carry pictures of many megabytes. glibc raises its mmap threshold
    // after the first big block is freed, so later big blocks would come from
    // the heap arenas of the pool threads and stay resident after the job; a
    // fixed threshold hands every block of a megabyte or more straight back.
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);

    unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    if (workerThreads == 0)
        workerThreads = cpus;
    try {
        std::unique_ptr<Runtime> runtime(new Runtime(blockingLimits));
        // The io_context must outlive idle periods: the listener is spawned onto it later.
        auto guard = std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(runtime->m_io.get_executor());
        for (unsigned i = 0; i < workerThreads; ++i)
            runtime->m_workers.emplace_back([io = &runtime->m_io, guard] { io->run(); });
        return runtime;
    } catch (...) {
        return std::unexpected(std::string("Failed building the Runtime"));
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
}

Runtime::~Runtime()
{
    stop();
    join();
}

}
