/*
 * Derives each restart delay from the previous delay and the time since the recorded start.
 */
#include "RestartBackOff.h"

#include <algorithm>

namespace pexolin {

using namespace std::chrono_literals;

std::chrono::milliseconds RestartBackOff::nextDelay(Clock::time_point now)
{
    constexpr auto closeTogether = 60s;
    // The clamp lifts 0 to 1000 ms; doubling then gives 2000, 4000, 8000, 16000, and 32000 is cut
    // to 30000.
    if (m_lastStart != Clock::time_point {} && now - m_lastStart < closeTogether)
        m_delay = std::clamp<std::chrono::milliseconds>(m_delay * 2, 1000ms, 30000ms);
    else
        m_delay = 0ms;
    return m_delay;
}

}
