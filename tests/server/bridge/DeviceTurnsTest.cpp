/*
 * Checks that jobs for one device run one after another in order of arrival, while jobs for other
 * devices run beside them. Jobs ties the parts together: start takes a turn on the test's thread,
 * a coroutine on one of two io_context threads awaits it, and a pool thread then records the name
 * and blocks on the job's Gate until finish opens it. The tests steer by these gates and look at
 * the order of starts, the peak number running and the pool's thread count.
 */
#include "DeviceTurns.h"

#include "Blocking.h"
#include "BlockingPool.h"

#include "PollUntil.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace pexolin;
using namespace std::chrono_literals;
using pexolin::test::pollUntil;

namespace {

// Holds a job until opened; opening twice is harmless.
class Gate {
public:
    // Returns at once if the gate was opened before the job got here, so finish may come early.
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_open; });
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open { false };
};

// Jobs that run on the pool once their turn has come and stay there until let go.
class Jobs {
public:
    // The work guard exists before the threads call run(), which would otherwise return at once
    // for lack of work.
    Jobs()
        : m_pool({ .minThreads = 1, .maxThreads = 16, .idleTimeout = 10s })
        , m_work(m_io.get_executor())
    {
        for (int i = 0; i < 2; ++i)
            m_threads.emplace_back([this] { m_io.run(); });
    }

    // The order matters. Opening the gates lets blocked jobs end, dropping the guard lets run()
    // return after the last coroutine, and the pool stops once no coroutine can still need it.
    ~Jobs()
    {
        for (auto& gate : m_gates)
            gate->open();
        m_work.reset();
        for (auto& thread : m_threads)
            thread.join();
        m_pool.stop();
        m_pool.join();
    }

    // Job `name` takes its place in the line of `device` now and runs when its turn comes.
    void start(std::string const& device, std::string name)
    {
        // Shared between the list and the job, and kept in order of start, which is the index that
        // finish takes.
        auto gate = std::make_shared<Gate>();
        m_gates.push_back(gate);
        // Taken here and not inside the coroutine: with two threads running coroutines, later
        // takes could happen in another order than the calls to start.
        auto turn = std::make_shared<DeviceTurns::Turn>(m_turns.take(device));
        boost::asio::co_spawn(
            m_io,
            [this, turn, gate, name]() -> boost::asio::awaitable<void> {
                auto waiting = turn->wait();
                co_await std::move(waiting);
                auto running = runBlocking(m_pool, [this, gate, name] {
                    record(name);
                    auto const busy = ++m_running;
                    m_mostAtOnce = std::max(m_mostAtOnce.load(), busy);
                    gate->wait();
                    --m_running;
                    return 0;
                });
                // The turn is still held while the job runs. The completion handler drops its copy
                // after that, and the next job can go once the last copy is gone.
                co_await std::move(running);
            },
            [turn](std::exception_ptr) mutable { turn.reset(); });
    }

    // Lets the job started `index`-th (from 0) end.
    void finish(std::size_t index) { m_gates.at(index)->open(); }

    // Returns a copy made under the lock, since pool threads may append at the same time.
    std::vector<std::string> started()
    {
        std::lock_guard lock(m_mutex);
        return m_started;
    }
    bool waitForStarted(std::size_t count)
    {
        return pollUntil([&] { return started().size() >= count; });
    }
    int mostAtOnce() const { return m_mostAtOnce; }
    std::size_t poolThreads() const { return m_pool.threadCount(); }

    DeviceTurns& turns() { return m_turns; }

private:
    void record(std::string const& name)
    {
        std::lock_guard lock(m_mutex);
        m_started.push_back(name);
    }

    boost::asio::io_context m_io;
    BlockingPool m_pool;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_threads;
    DeviceTurns m_turns;
    std::vector<std::shared_ptr<Gate>> m_gates;
    std::mutex m_mutex;
    std::vector<std::string> m_started;
    std::atomic<int> m_running { 0 };
    std::atomic<int> m_mostAtOnce { 0 };
};

}

TEST(DeviceTurns, JobsForOneDeviceRunOneAtATimeInOrderOfArrivalAndWaitWithoutAThread)
{
    Jobs jobs;
    for (auto const* name : { "first", "second", "third", "fourth" })
        jobs.start("usb 04b8:0e15", name);
    ASSERT_TRUE(jobs.waitForStarted(1));
    EXPECT_EQ(jobs.started(), std::vector<std::string> { "first" });
    // Three jobs wait and the pool did not grow for them (it may have
    // started one thread beside its first for the first job).
    EXPECT_LE(jobs.poolThreads(), 2u);
    // Finishing job i must bring the count of started jobs to i + 2: opening gate 0 lets "second"
    // start, which makes two.
    for (std::size_t i = 0; i < 3; ++i) {
        jobs.finish(i);
        ASSERT_TRUE(jobs.waitForStarted(i + 2));
    }
    jobs.finish(3);
    EXPECT_EQ(jobs.started(), (std::vector<std::string> { "first", "second", "third", "fourth" }));
    EXPECT_EQ(jobs.mostAtOnce(), 1);
}

TEST(DeviceTurns, OtherDevicesDoNotWaitAndAJobThatLeavesItsPlaceHoldsUpNobody)
{
    Jobs jobs;
    jobs.start("usb 04b8:0e15", "epson");
    ASSERT_TRUE(jobs.waitForStarted(1));
    jobs.start("usb 0519:0001", "star");
    // The first job's gate is still closed here, so the second start cannot be due to its ending.
    ASSERT_TRUE(jobs.waitForStarted(2)) << "another device's job runs beside it";

    // A place taken and given up (its request went away) before its turn.
    std::optional<DeviceTurns::Turn> gone(jobs.turns().take("usb 04b8:0e15"));
    jobs.start("usb 04b8:0e15", "epson again");
    // The line is now the running job, this place and "epson again". The place goes while the
    // first job still holds the device, so finishing that job must pass the turn straight to
    // "epson again".
    gone.reset();
    jobs.finish(0);
    ASSERT_TRUE(jobs.waitForStarted(3));
    EXPECT_EQ(jobs.started().back(), "epson again");
}
