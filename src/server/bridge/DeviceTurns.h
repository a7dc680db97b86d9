#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace pexolin {

// The bridge's own jobs on a device that takes one user at a time (a USB
// printer's interface, a serial port): they take turns, in order of arrival,
// so that a second job never fails to open what the first holds and then
// wanders off to another printer. A job waits for its turn in its handler,
// before it goes to the blocking pool: waiting holds no thread. The wait has
// no bound of its own; the job before it ends within its own time-outs.
// Thread-safe: one per bridge, shared by every handler.
class DeviceTurns {
    struct State;

public:
    // One job's place in a device's line; its turn ends when it goes.
    class Turn {
    public:
        Turn(Turn&& other) noexcept
            : m_state(std::move(other.m_state))
            , m_device(std::move(other.m_device))
            , m_id(other.m_id)
        {
        }
        Turn& operator=(Turn&&) = delete;
        Turn(Turn const&) = delete;
        Turn& operator=(Turn const&) = delete;
        ~Turn();

        // Completes once every job that came before has ended: at once if
        // none is running. Awaited once, in a statement of its own.
        boost::asio::awaitable<void> wait()
        {
            return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
                [state = m_state, device = m_device, id = m_id](auto handler) {
                    // Resumed through its own executor, as any completion is.
                    auto resume = [handler = std::move(handler)]() mutable {
                        auto const executor = boost::asio::get_associated_executor(handler);
                        boost::asio::post(executor, std::move(handler));
                    };
                    state->park(device, id, std::move(resume));
                },
                boost::asio::use_awaitable);
        }

    private:
        friend DeviceTurns;
        Turn(std::shared_ptr<State> state, std::string device, std::uint64_t id)
            : m_state(std::move(state))
            , m_device(std::move(device))
            , m_id(id)
        {
        }

        std::shared_ptr<State> m_state;
        std::string m_device;
        std::uint64_t m_id {};
    };

    DeviceTurns();

    // Joins the line of `device`; the job's turn has come once wait() completes.
    Turn take(std::string const& device);

private:
    struct State {
        using Resume = std::move_only_function<void()>;
        struct Waiting {
            std::uint64_t id {};
            Resume resume;
        };
        struct Line {
            std::uint64_t running {};
            std::deque<Waiting> waiting;
        };

        // Keeps `resume` until the job's turn comes, or calls it now if it has.
        void park(std::string const& device, std::uint64_t id, Resume resume);
        void leave(std::string const& device, std::uint64_t id);

        std::mutex mutex;
        std::unordered_map<std::string, Line> lines;
        std::uint64_t lastId {};
    };

    std::shared_ptr<State> m_state;
};

}
