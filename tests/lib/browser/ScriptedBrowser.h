#pragma once

// A browser as the window sees it over the DevTools pipe, played by a script:
// it takes the window's set-up as Chromium does, loads the page by asking the
// window for it through request interception, and can be told to send odd
// messages, let its page crash, stop answering, or die. No browser runs.

#include "BrowserLauncher.h"

#include <rapidjson/document.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace pexolin::test {

class ScriptedBrowser {
public:
    struct Command {
        std::string method;
        std::string sessionId;
        std::string text; // the whole message as the window wrote it
    };

    // Permission names this browser refuses as unknown.
    std::set<std::string> unknownPermissions;
    // How it ends when it dies by itself: an exit code, or a signal when none.
    std::optional<int> exitCode;
    // Ends at once, before answering anything, as a browser that hands its
    // command line to one already running on the profile does.
    bool endsAtStart { false };

    // Sends the window one message (the NUL is added).
    void send(std::string const& message);
    // Sends raw bytes, framing and all.
    void sendRaw(std::string const& bytes);
    // Sends one message in two pieces, split at byte `at`: the second goes
    // once the window has read the first. Nothing the browser says meanwhile
    // comes between them, as a browser never splits one message by another.
    void sendInPieces(std::string const& message, std::size_t at);
    // The browser dies: its end of the pipe closes.
    void die();
    // The browser keeps reading commands but answers none.
    void stopAnswering();

    // The commands the window has sent so far, in order.
    std::vector<Command> commands() const;
    // How many commands named `method` contain `needle`.
    int count(std::string const& method, std::string const& needle = {}) const;
    // Waits up to `timeout` until count(method, needle) reaches `atLeast`.
    bool waitFor(std::string const& method, std::string const& needle = {}, int atLeast = 1,
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    bool ended() const;
    int executionContext() const;

    // The window's ends of the pipe, and the process, for a StartedBrowser.
    StartedBrowser started(std::shared_ptr<ScriptedBrowser> self);

private:
    friend class ScriptedPipe;
    friend class ScriptedProcess;
    void take(std::string const& message);
    void answer(int id, std::string const& result, std::string const& sessionId = {});
    void event(std::string const& method, std::string const& params, std::string const& sessionId = {});

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::string m_toWindow;
    // While a message is half sent, what the browser says waits here.
    bool m_pieceOpen { false };
    std::string m_held;
    std::vector<Command> m_commands;
    bool m_gone { false };
    bool m_silent { false };
    bool m_ended { false };
    int m_requests { 0 };
    int m_context { 0 };
    std::vector<std::pair<std::string, std::string>> m_navigations; // request id, url
};

}
