#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace pexolin {

namespace detail {

template<typename Job>
boost::asio::awaitable<std::optional<std::invoke_result_t<Job&>>> runBlockingShared(boost::asio::thread_pool& pool, std::shared_ptr<Job> job)
{
    auto home = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(pool.get_executor(), boost::asio::use_awaitable);
    std::optional<std::invoke_result_t<Job&>> result;
    try {
        result.emplace((*job)());
    } catch (...) {
    }
    co_await boost::asio::post(home, boost::asio::use_awaitable);
    co_return result;
}

}

// Runs a blocking job on the pool and awaits its end without holding a server
// thread: the coroutine hops onto a pool thread, runs the job there and hops
// back to the executor it came from. An exception escaping the job is caught
// here and reported as an empty optional; the caller turns it into its
// "Failed to execute …" outcome.
//
// Not a coroutine itself: g++ 12 copies a closure into a coroutine frame
// bitwise, which breaks captures that point into themselves (a short
// std::string). The job is moved to the heap first and only the pointer
// enters the frame.
template<typename Job>
boost::asio::awaitable<std::optional<std::invoke_result_t<Job&>>> runBlocking(boost::asio::thread_pool& pool, Job job)
{
    return detail::runBlockingShared(pool, std::make_shared<Job>(std::move(job)));
}

}
