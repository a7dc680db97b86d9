#pragma once

#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace pexolin {

// The pool for blocking work: printer and drawer jobs, picture downloads and
// decoding, USB listings. A job never waits behind another job for a thread:
// when every thread is busy the pool starts another, up to maxThreads, so a
// printer whose connect hangs for two minutes, or a picture server that never
// answers, holds one thread and nothing else. Threads above minThreads retire
// after idleTimeout without work.
//
// Every connection runs at most one job at a time, so a maximum no lower than
// the bridge's connection bound means no job ever queues; beyond the maximum,
// jobs wait in order of arrival.
//
// Thread safety: every member may be called from any thread.
class BlockingPool final : public boost::asio::execution_context {
public:
    struct Limits {
        unsigned minThreads { 2 };
        unsigned maxThreads { 512 };
        std::chrono::milliseconds idleTimeout { std::chrono::seconds(10) };
    };

    class executor_type;

    // Starts minThreads threads; throws std::system_error when one cannot be started.
    explicit BlockingPool(Limits limits);
    // Stops and joins; jobs still queued are destroyed without running.
    ~BlockingPool();

    BlockingPool(BlockingPool const&) = delete;
    BlockingPool& operator=(BlockingPool const&) = delete;

    executor_type get_executor() noexcept;

    // Queues a job; it runs on a pool thread, started for it when none is idle.
    // If no thread can be started the job waits for a busy one. After stop(),
    // jobs are kept but never run.
    void post(std::move_only_function<void()> job);

    // Threads finish the job they are running and take no other. Returns at once.
    void stop();
    // Waits until stop() has been called and every thread has ended.
    void join();

    // Threads alive now, busy or idle.
    std::size_t threadCount() const;

private:
    struct Shared;
    static void work(std::shared_ptr<Shared> const& shared);
    void startThread();

    // Threads hold the shared part, so a retiring thread may still touch the
    // lock after the pool object is gone.
    std::shared_ptr<Shared> m_shared;
};

// Lets Asio run completion handlers on the pool (`bind_executor`).
class BlockingPool::executor_type {
public:
    explicit executor_type(BlockingPool& pool) noexcept
        : m_pool(&pool)
    {
    }

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *m_pool; }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept
    {
        return boost::asio::execution::blocking.never;
    }
    executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template<typename Function>
    void execute(Function&& function) const
    {
        m_pool->post(std::move_only_function<void()>(std::forward<Function>(function)));
    }

    friend bool operator==(executor_type const& a, executor_type const& b) noexcept { return a.m_pool == b.m_pool; }
    friend bool operator!=(executor_type const& a, executor_type const& b) noexcept { return a.m_pool != b.m_pool; }

private:
    BlockingPool* m_pool;
};

inline BlockingPool::executor_type BlockingPool::get_executor() noexcept
{
    return executor_type(*this);
}

}
