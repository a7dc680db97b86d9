#pragma once

#include "BrowserLauncher.h"
#include "DevToolsPipe.h"
#include "Failure.h"
#include "Window.h"

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pexolin {

// What the window sets up in each browser it starts.
struct SessionSetup {
    // The page's origin: its requests are answered by the window.
    std::string pageOrigin;
    // The window's title, which the page's own <title> does not set.
    std::string title;
    // The binding the page calls the shell through.
    std::string binding;
    // Permissions the page is granted, those the browser knows (a browser
    // that does not know Local Network Access needs none).
    std::vector<std::string> permissions;
};

// One started browser with its app window attached and set up: the page's
// origin intercepted, the binding added, the permissions granted, and the page
// not yet loaded (load() does that). Destruction ends the browser and every
// process it started.
class BrowserSession final {
public:
    // Sets up `browser`. Fails with a description when the browser ends or
    // does not take the set-up; "the browser profile is in use by another
    // window" when it handed its command line to a browser already running
    // on its profile.
    static std::expected<std::unique_ptr<BrowserSession>, Failure> open(StartedBrowser browser, SessionSetup const& setup, ShellLog log);

    ~BrowserSession();
    BrowserSession(BrowserSession const&) = delete;
    BrowserSession& operator=(BrowserSession const&) = delete;

    DevToolsPipe& pipe() { return *m_pipe; }
    BrowserHandle& process() { return *m_browser.process; }
    std::string const& targetId() const { return m_targetId; }
    std::string const& sessionId() const { return m_sessionId; }
    std::string const& mainFrameId() const { return m_mainFrameId; }
    int windowId() const { return m_windowId; }
    // The permission names the browser took.
    std::vector<std::string> const& granted() const { return m_granted; }

    // Sends the app window to `url`; not waited for (its answer comes only
    // once the page's request has been answered).
    void load(std::string const& url);
    // Sends `method` to the app window's session; its answer is dropped.
    void postToPage(std::string_view method, std::string const& params);

    // Events that came while the window was being set up, handed over once.
    std::vector<rapidjson::Document> takeEarlyEvents() { return std::move(m_early); }

private:
    BrowserSession(StartedBrowser, ShellLog);
    std::expected<void, Failure> setUp(SessionSetup const&);
    std::expected<void, Failure> attachAppWindow();
    std::expected<void, Failure> grantPermissions(SessionSetup const&);
    Failure failedStart(Failure const& reason);

    StartedBrowser m_browser;
    ShellLog m_log;
    std::unique_ptr<DevToolsPipe> m_pipe;
    std::string m_targetId;
    std::string m_sessionId;
    std::string m_mainFrameId;
    int m_windowId { 0 };
    bool m_waiting { false };
    std::vector<std::string> m_granted;
    std::vector<rapidjson::Document> m_early;
};

// Members of a protocol message, or nothing when absent or of another type.
std::string_view stringMember(rapidjson::Value const& object, char const* name);
rapidjson::Value const* objectMember(rapidjson::Value const& object, char const* name);
std::optional<int> intMember(rapidjson::Value const& object, char const* name);
bool boolMember(rapidjson::Value const& object, char const* name);

}
