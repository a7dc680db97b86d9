#include "BlockingPool.h"

#include "Blocking.h"

#include "PollUntil.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

using namespace pexolin;
using namespace std::chrono_literals;
using pexolin::test::pollUntil;

namespace {

// Holds every job that waits on it until opened.
class Gate {
public:
    void wait()
    {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
    }

    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

    // True once `count` jobs are waiting, false after `timeout`.
    bool waitForWaiting(unsigned count, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_waiting >= count; });
    }

    unsigned waiting()
    {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    unsigned m_waiting { 0 };
    bool m_open { false };
};

}

TEST(BlockingPool, GrowsSoNoJobWaitsBehindAnotherThenRetiresIdleThreads)
{
    BlockingPool pool({ .minThreads = 1, .maxThreads = 128, .idleTimeout = 200ms });
    Gate gate;
    std::atomic<unsigned> finished { 0 };
    // Every job blocks until all of them run at once: with a pool that did
    // not grow, the later ones would never start and the gate never open.
    constexpr unsigned jobs = 100;
    for (unsigned i = 0; i < jobs; ++i)
        pool.post([&] {
            gate.wait();
            ++finished;
        });
    ASSERT_TRUE(gate.waitForWaiting(jobs)) << gate.waiting() << " jobs running at once";
    // The minimum thread may still be starting when the first job arrives, and
    // the pool then starts another rather than let the job wait for it.
    EXPECT_GE(pool.threadCount(), jobs);
    EXPECT_LE(pool.threadCount(), jobs + 1);

    gate.open();
    ASSERT_TRUE(pollUntil([&] { return finished == jobs; }));
    // Idle threads above the minimum retire; the minimum stays ready.
    EXPECT_TRUE(pollUntil([&] { return pool.threadCount() == 1; })) << pool.threadCount() << " threads left";

    // The pool grows again after shrinking.
    Gate second;
    for (int i = 0; i < 3; ++i)
        pool.post([&] { second.wait(); });
    EXPECT_TRUE(second.waitForWaiting(3));
    second.open();
}

TEST(BlockingPool, BeyondTheMaximumJobsWaitTheirTurn)
{
    BlockingPool pool({ .minThreads = 0, .maxThreads = 3, .idleTimeout = 10s });
    std::mutex mutex;
    std::vector<int> started;
    std::atomic<int> finished { 0 };
    std::atomic<int> running { 0 };
    std::atomic<int> mostAtOnce { 0 };
    Gate gate;
    for (int i = 0; i < 12; ++i)
        pool.post([&, i] {
            int now = ++running;
            int seen = mostAtOnce;
            while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) { }
            {
                std::lock_guard lock(mutex);
                started.push_back(i);
            }
            if (i < 3)
                gate.wait();
            --running;
            ++finished;
        });
    ASSERT_TRUE(gate.waitForWaiting(3));
    EXPECT_EQ(pool.threadCount(), 3u);
    {
        // The first three hold every thread; the rest wait for one.
        std::lock_guard lock(mutex);
        EXPECT_EQ(std::set<int>(started.begin(), started.end()), (std::set<int> { 0, 1, 2 }));
    }
    gate.open();
    ASSERT_TRUE(pollUntil([&] { return finished == 12; }));
    EXPECT_EQ(mostAtOnce, 3);
    EXPECT_EQ(pool.threadCount(), 3u);
}

TEST(BlockingPool, AwaitedJobsReportTheirResultOrThatTheyDidNotComplete)
{
    BlockingPool pool({ .minThreads = 0, .maxThreads = 4, .idleTimeout = 1s });
    boost::asio::io_context io;

    auto outcome = [&](auto job) {
        auto future = boost::asio::co_spawn(io, runBlocking(pool, std::move(job)), boost::asio::use_future);
        io.restart();
        io.run();
        return future.get();
    };

    auto const caller = std::this_thread::get_id();
    auto value = outcome([&] { return std::this_thread::get_id() != caller ? 42 : -1; });
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 42) << "the job ran on the caller's thread";

    auto thrown = outcome([]() -> int { throw std::runtime_error("device gone"); });
    EXPECT_FALSE(thrown);
}

TEST(BlockingPool, QueuedJobsOfAStoppedPoolAreDestroyedWithoutRunning)
{
    auto ran = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<std::atomic<int>> watch = ran;
    {
        BlockingPool pool({ .minThreads = 1, .maxThreads = 1, .idleTimeout = 1s });
        pool.stop();
        pool.post([ran] { ++*ran; });
        pool.join();
        EXPECT_EQ(pool.threadCount(), 0u);
    }
    EXPECT_EQ(*ran, 0);
    ran.reset();
    EXPECT_TRUE(watch.expired()) << "the job's captures were not released";
}
