#include "BlockingPool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace pexolin {

struct BlockingPool::Shared {
    Limits limits;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<std::move_only_function<void()>> queue;
    // Threads started (or being started) and not yet ended.
    std::size_t threads { 0 };
    // Threads waiting for work. A queued job with no idle thread to take it
    // is what makes the pool grow.
    std::size_t idle { 0 };
    bool stopping { false };
};

BlockingPool::BlockingPool(Limits limits)
    : m_shared(std::make_shared<Shared>())
{
    limits.maxThreads = std::max(1u, limits.maxThreads);
    limits.minThreads = std::min(limits.minThreads, limits.maxThreads);
    m_shared->limits = limits;
    try {
        for (unsigned i = 0; i < limits.minThreads; ++i) {
            {
                std::lock_guard lock(m_shared->mutex);
                ++m_shared->threads;
            }
            startThread();
        }
    } catch (...) {
        stop();
        join();
        throw;
    }
}

BlockingPool::~BlockingPool()
{
    stop();
    join();
    // Destroyed here, not by a thread: a queued Asio handler may own objects
    // of the io_context, which outlives the pool.
    std::deque<std::move_only_function<void()>> abandoned;
    {
        std::lock_guard lock(m_shared->mutex);
        abandoned.swap(m_shared->queue);
    }
}

void BlockingPool::startThread()
{
    try {
        std::thread(work, m_shared).detach();
    } catch (...) {
        std::lock_guard lock(m_shared->mutex);
        --m_shared->threads;
        if (m_shared->threads == 0)
            m_shared->ended.notify_all();
        throw;
    }
}

void BlockingPool::post(std::move_only_function<void()> job)
{
    bool grow = false;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->queue.push_back(std::move(job));
        if (m_shared->stopping)
            return;
        if (m_shared->queue.size() > m_shared->idle && m_shared->threads < m_shared->limits.maxThreads) {
            ++m_shared->threads;
            grow = true;
        }
    }
    m_shared->wake.notify_one();
    if (grow) {
        try {
            startThread();
        } catch (std::system_error const&) {
            // Out of threads for now: the job waits for one that is busy.
        }
    }
}

void BlockingPool::work(std::shared_ptr<Shared> const& shared)
{
    std::unique_lock lock(shared->mutex);
    while (true) {
        if (shared->stopping)
            break;
        if (!shared->queue.empty()) {
            auto job = std::move(shared->queue.front());
            shared->queue.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                // Jobs report their own failures; one that throws past that
                // must not take the thread, and the pool, down with it.
            }
            job = nullptr;
            lock.lock();
            continue;
        }
        ++shared->idle;
        bool const timedOut = shared->wake.wait_for(lock, shared->limits.idleTimeout) == std::cv_status::timeout;
        --shared->idle;
        if (timedOut && shared->queue.empty() && shared->threads > shared->limits.minThreads)
            break;
    }
    --shared->threads;
    if (shared->threads == 0)
        shared->ended.notify_all();
}

void BlockingPool::stop()
{
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
    }
    m_shared->wake.notify_all();
    m_shared->ended.notify_all();
}

void BlockingPool::join()
{
    std::unique_lock lock(m_shared->mutex);
    m_shared->ended.wait(lock, [&] { return m_shared->stopping && m_shared->threads == 0; });
}

std::size_t BlockingPool::threadCount() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->threads;
}

}
