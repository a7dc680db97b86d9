#pragma once

// Waiting for what another thread or process does: the condition is polled
// until it holds or the time is up, never slept on for a fixed time.

#include <chrono>
#include <functional>
#include <thread>

namespace pexolin::test {

// True as soon as `done()` holds; false when it still does not after `timeout`.
inline bool pollUntil(std::function<bool()> const& done, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}
