#pragma once

#include "BlockingPool.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace pexolin {

namespace detail {

template<typename Job>
boost::asio::awaitable<std::optional<std::invoke_result_t<Job&>>> runBlockingShared(BlockingPool& pool, std::shared_ptr<Job> job)
{
    // Bound to the pool: a plain post would hand the completion back to the
    // caller's own executor and run the job on a server thread after all.
    co_await boost::asio::post(boost::asio::bind_executor(pool.get_executor(), boost::asio::use_awaitable));
    std::optional<std::invoke_result_t<Job&>> result;
    try {
        result.emplace((*job)());
    } catch (...) {
    }
    // No hop back: the caller goes on here, on the pool thread, until its next
    // asynchronous operation, whose completion returns to the caller's own
    // executor. The reply is thus written as soon as the job ends, without
    // waiting for a server thread to wake, and the connection's objects are
    // still used by one thread at a time.
    co_return result;
}

}

// Runs a blocking job on the pool and awaits its end without holding a server
// thread: the coroutine hops onto a pool thread and runs the job there. The
// caller resumes on that pool thread (see above). An exception escaping the job
// is caught here and reported as an empty optional; the caller turns it into
// its "Failed to execute …" outcome.
//
// Two workarounds for g++ 12's coroutines live here, and every caller follows
// the second:
// - runBlocking is not a coroutine itself: g++ 12 copies a closure into a
//   coroutine frame bitwise, which breaks captures that point into themselves
//   (a short std::string). The job is moved to the heap first and only the
//   pointer enters the frame.
// - Callers make the awaitable in a statement of its own and then
//   `co_await std::move(pending)`, never `co_await runBlocking(…)`: g++ 12
//   destroys the temporaries of a co_await expression twice (GCC bug 100611,
//   "destructor called too many times"), which freed the job's captures twice.
// Delete both once the oldest g++ we build with has the fix: write the call
// inline again and run the ASan suite, which caught the double free.
template<typename Job>
boost::asio::awaitable<std::optional<std::invoke_result_t<Job&>>> runBlocking(BlockingPool& pool, Job job)
{
    return detail::runBlockingShared(pool, std::make_shared<Job>(std::move(job)));
}

}
