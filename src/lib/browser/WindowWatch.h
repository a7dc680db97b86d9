#pragma once

#include "BrowserSession.h"

#include <chrono>

namespace pexolin {

// The app window's state as the shell wants it: full screen (when configured)
// unless the page minimised it. The browser tells nobody when the window
// manager restores a window, so the state is read back a few times a second
// (check()): a minimised window that is shown again goes back to full screen,
// and so does one that left full screen any other way (F11).
class WindowWatch {
public:
    explicit WindowWatch(bool fullscreen)
        : m_fullscreen(fullscreen)
    {
    }

    // How often check() is wanted.
    static constexpr std::chrono::milliseconds interval { 400 };

    void minimize(BrowserSession&);
    // Out of the taskbar and back to full screen, in front.
    void bringToFront(BrowserSession&);
    void check(BrowserSession&);
    // A new browser's window starts as configured.
    void reset() { m_state = State::Shown; }

private:
    enum class State { Shown, Minimizing, Minimized };
    void setState(BrowserSession&, char const* state);

    bool m_fullscreen;
    State m_state { State::Shown };
    std::chrono::steady_clock::time_point m_minimizeStarted;
};

}
