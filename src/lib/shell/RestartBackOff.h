#pragma once

#include <chrono>

namespace pexolin {

// When to load the page again after its process died, or start the browser
// again after it did: at once, unless the last start was less than a minute
// ago; then after a second, twice as long each time, up to half a minute. A
// page or a browser that dies again at once must not keep a core busy, and
// one that ran for a while comes back without a wait.
class RestartBackOff {
public:
    using Clock = std::chrono::steady_clock;

    // The wait before the next start, counting from `now`.
    std::chrono::milliseconds nextDelay(Clock::time_point now);
    // A start happened at `now`.
    void started(Clock::time_point now) { m_lastStart = now; }

private:
    Clock::time_point m_lastStart {};
    std::chrono::milliseconds m_delay { 0 };
};

}
