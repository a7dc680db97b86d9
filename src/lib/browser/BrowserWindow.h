#pragma once

#include "BrowserLauncher.h"
#include "BrowserSession.h"
#include "Failure.h"
#include "RestartBackOff.h"
#include "Window.h"
#include "WindowWatch.h"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pexolin {

// The page's own origin in the browser window. The name is reserved (".invalid"
// never resolves), so no server anywhere can answer for it and it is never
// same-site with the administration application; every request to it is
// answered by the window.
inline constexpr char const* browserPageOrigin = "https://pexolin-admin.invalid";

// The protocol binding the page calls the shell through.
inline constexpr char const* browserBinding = "pexolinShell";

// The window "main" as a Chromium-based browser in app mode, driven over the
// DevTools pipe. It does what the WebKitGTK window does: serves the page (by
// request interception, on browserPageOrigin, to the main frame only), lets
// the page's top-level document (and nothing else) call the shell's commands
// through a protocol binding, keeps the top frame on the page and Back from
// leaving it, closes every other window the browser opens, and returns to
// full screen when brought back after being minimised.
//
// Only a close ends it: the window's close button, "cerrarApp", the system
// ending the session, requestClose(). A page whose process dies is loaded
// again; a browser that dies, or stops answering and is ended, is started
// again (both with RestartBackOff), and each time is logged. Nothing the page
// or the framed application sends can end or freeze it.
//
// The browser comes from a BrowserLauncher, so tests can script the protocol.
//
// @par Thread Safety
// Everything runs on the thread that calls create() and run(); run() is the
// loop, reading the pipe. requestClose() and requestFront() may be called from
// any thread.
class BrowserWindow final : public Window {
public:
    // Starts the first browser and sets it up, then loads the page. Fails with
    // a description when the browser cannot be started or does not take the
    // set-up.
    static std::expected<std::unique_ptr<BrowserWindow>, Failure> create(ShellContext const& context, BrowserLauncher launcher, ShellLog log);

    ~BrowserWindow() override;

    // How many browsers the window has started so far.
    int browserStarts() const { return m_starts; }

private:
    enum class Ending { Closed, Crashed, Hung };

    BrowserWindow(ShellContext const&, WindowConfig const&, BrowserLauncher, ShellLog);
    std::expected<void, Failure> startBrowser();
    Ending serve();
    // Waits `delay` while still taking requests; false when one closed the window.
    bool waitBeforeRestart(std::chrono::milliseconds delay);
    void runTasks();

    void handleEvent(rapidjson::Document const& event);
    void contextCreated(rapidjson::Value const& params);
    void frameNavigated(rapidjson::Value const& params);
    void bindingCalled(rapidjson::Value const& params);
    void pageCrashed(std::string_view how);
    void reply(int id, std::expected<std::string, Failure> const& result);

    int runImpl() override;
    void dispatchImpl(std::function<void()> task) override;
    void closeImpl() override;
    void minimizeImpl() override;
    void bringToFrontImpl() override;

    BrowserLauncher m_launcher;
    SessionSetup m_setup;
    std::unique_ptr<BrowserSession> m_session;
    WindowWatch m_watch;
    RestartBackOff m_browserBackOff;
    RestartBackOff m_pageBackOff;
    std::optional<std::chrono::steady_clock::time_point> m_reloadAt;
    int m_pageContext { 0 };
    bool m_pageShown { false };
    // Our window's target went, or we asked the browser to close: the pipe
    // closing after that is the end, not a crash.
    bool m_closing { false };
    bool m_closed { false };
    int m_starts { 0 };
    std::mutex m_tasksLock;
    std::vector<std::function<void()>> m_tasks;
};

}
