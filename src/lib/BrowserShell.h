#pragma once

#include "Acl.h"
#include "BrowserProcess.h"
#include "Commands.h"
#include "DevToolsPipe.h"
#include "ShellConfig.h"

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace pexolin {

// The page's own origin in the browser window. The name is reserved (".invalid"
// never resolves), so no server anywhere can answer for it and it is never
// same-site with the administration application; every request to it is
// answered from the asset table.
inline constexpr char const* browserPageOrigin = "https://pexolin-admin.invalid";

// The protocol binding the page calls the shell through.
inline constexpr char const* browserBinding = "pexolinShell";

struct BrowserOptions {
    // Added to the browser's command line after the shell's own switches.
    // Tests only (--no-sandbox as root, address-space overrides): the product
    // passes none.
    std::vector<std::string> extraArguments;
};

// The window "main" as a Chromium-based browser in app mode, full screen,
// driven over the DevTools pipe. It does what the WebKitGTK window does:
// serves the asset table (here by request interception, on browserPageOrigin),
// lets the top-level page of that origin (and nothing else) call the shell's
// commands through a protocol binding, checked against the ACL, keeps the top
// frame on the page, closes every other window the browser opens, and returns
// to full screen when brought back after being minimised.
//
// @par Thread Safety
// Everything runs on the thread that calls create() and run(); there is no
// GTK loop: run() is the loop, reading the pipe.
class BrowserShell final : public WindowControl {
public:
    // Starts the browser on about:blank with a profile of the program's own,
    // sets up interception, the binding and the permissions, then loads the
    // page. Fails with a description when no browser is found, it cannot be
    // started, or it does not take the set-up.
    static std::expected<std::unique_ptr<BrowserShell>, std::string> create(ShellContext const& context, BrowserOptions const& options);

    // Ends the browser (and everything it started) if it still runs.
    ~BrowserShell() override;

    // Serves the page until the window closes (its close button, "cerrarApp",
    // the window manager's close, or the browser ending); returns the exit status.
    int run();

    // Brings the window to the front (out of the taskbar, back to full
    // screen) soon; callable from any thread.
    void requestFront();
    // Closes the window soon, as its close button does; callable from any thread.
    void requestClose();

    std::string_view label() const override;
    void close() override;
    void minimize() override;

private:
    enum class Action { None, Close, Minimize };
    enum class WindowState { Shown, Minimizing, Minimized };

    BrowserShell(ShellContext const&, WindowConfig const&);
    std::expected<void, std::string> start(BrowserOptions const& options);
    std::expected<void, std::string> attachToPage();

    void handleEvent(rapidjson::Document const& event);
    void requestPaused(rapidjson::Value const& params);
    void serveAsset(std::string const& requestId, std::string_view url);
    void bindingCalled(rapidjson::Value const& params);
    void reply(int id, std::expected<std::string, std::string> const& result);
    void targetAppeared(rapidjson::Value const& targetInfo, std::string_view sessionId, bool waiting);
    void doMinimize();
    void bringToFront();
    void watchWindow();
    void setWindowState(char const* state);

    ShellContext const& m_context;
    WindowConfig const& m_config;
    Acl m_acl;
    std::string m_origin;
    std::unique_ptr<BrowserProcess> m_process;
    std::unique_ptr<DevToolsPipe> m_pipe;
    std::string m_targetId;
    std::string m_sessionId;
    std::string m_mainFrameId;
    int m_windowId { 0 };
    int m_pageContext { 0 };
    Action m_action { Action::None };
    WindowState m_windowState { WindowState::Shown };
    std::chrono::steady_clock::time_point m_minimizeStarted;
    std::chrono::steady_clock::time_point m_nextWatch;
    bool m_pageShown { false };
    bool m_done { false };
    std::atomic<bool> m_frontRequested { false };
    std::atomic<bool> m_closeRequested { false };
};

// Where the browser keeps the program's own profile, kept between runs and
// created if missing: under $XDG_CACHE_HOME (or ~/.cache), or on Windows under
// %LOCALAPPDATA%\Pexolin Admin. Defined beside BrowserProcess.
std::expected<std::string, std::string> browserProfileDirectory();

}
