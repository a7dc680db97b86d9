#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace pexolin {

// Runs a blocking job on the pool and awaits its end without holding a server
// thread. An exception escaping the job is caught here and reported as an
// empty optional: the caller turns it into its "Failed to execute …" outcome.
template<typename Job>
boost::asio::awaitable<std::optional<std::invoke_result_t<Job>>> runBlocking(boost::asio::thread_pool& pool, Job job)
{
    using Result = std::invoke_result_t<Job>;
    try {
        Result result = co_await boost::asio::co_spawn(
            pool.get_executor(),
            [job = std::move(job)]() mutable -> boost::asio::awaitable<Result> { co_return job(); },
            boost::asio::use_awaitable);
        co_return std::optional<Result>(std::move(result));
    } catch (...) {
        co_return std::nullopt;
    }
}

}
