#include "WindowWatch.h"

namespace pexolin {

namespace {

using namespace std::chrono_literals;

// How long a minimise request may take before the window manager is taken to
// have refused it.
constexpr auto minimizeGrace = 5s;
// The window's state is asked often; a browser that does not answer soon is
// counted towards being hung rather than waited for.
constexpr auto stateTimeout = 2s;

}

void WindowWatch::setState(BrowserSession& session, char const* state)
{
    (void)session.pipe().call("Browser.setWindowBounds",
        R"({"windowId":)" + std::to_string(session.windowId()) + R"(,"bounds":{"windowState":")" + state + "\"}}", {}, stateTimeout);
}

// A full-screen window cannot be minimised directly: it is made normal first.
void WindowWatch::minimize(BrowserSession& session)
{
    if (session.windowId() == 0)
        return;
    setState(session, "normal");
    setState(session, "minimized");
    m_state = State::Minimizing;
    m_minimizeStarted = std::chrono::steady_clock::now();
}

void WindowWatch::bringToFront(BrowserSession& session)
{
    session.process().allowForeground();
    if (session.windowId() != 0) {
        setState(session, "normal");
        if (m_fullscreen)
            setState(session, "fullscreen");
        m_state = State::Shown;
    }
    session.postToPage("Page.bringToFront", "{}");
}

void WindowWatch::check(BrowserSession& session)
{
    if (session.windowId() == 0 || !m_fullscreen)
        return;
    auto bounds = session.pipe().call(
        "Browser.getWindowBounds", R"({"windowId":)" + std::to_string(session.windowId()) + "}", {}, stateTimeout);
    if (!bounds)
        return;
    auto const* values = objectMember(*bounds, "bounds");
    auto const state = values ? stringMember(*values, "windowState") : std::string_view {};
    switch (m_state) {
    case State::Minimizing:
        if (state == "minimized")
            m_state = State::Minimized;
        else if (std::chrono::steady_clock::now() - m_minimizeStarted > minimizeGrace)
            m_state = State::Shown;
        return;
    case State::Minimized:
        if (state == "minimized")
            return;
        m_state = State::Shown;
        break;
    case State::Shown:
        break;
    }
    if (state == "normal" || state == "maximized")
        setState(session, "fullscreen");
}

}
