#pragma once

#include "Acl.h"
#include "Commands.h"
#include "Failure.h"
#include "ShellConfig.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pexolin {

// Where the shell says what went wrong while it runs (a browser that had to be
// started again, a message it dropped): one line each, no newline. The
// program decides where lines go (standard error, a log file).
using ShellLog = std::function<void(std::string const&)>;

// Which frame of the window a request or a call comes from.
enum class FrameKind { Main, Other };

// One of the page's files as the window answers for it.
struct AssetReply {
    int status { 200 };
    std::string_view reason;
    std::string mimeType;
    std::vector<std::uint8_t> bytes;
};

// What a command the page called wants done once its answer has gone out.
enum class PendingAction { None, Close, Minimize };

// The window "main", whichever engine shows it (WebKitGTK in process, or a
// Chromium-based browser over the DevTools pipe). The steps that do not depend
// on the engine live here once: serving the page's files, telling the page's
// own calls from everyone else's, running a call against the ACL and acting on
// it after the answer. Public members check and then delegate to the engine's
// `*Impl` members.
//
// @par Thread Safety
// Everything runs on the thread that created the window and runs it, except
// requestClose() and requestFront(), which any thread may call.
class Window : public WindowControl {
public:
    ~Window() override;
    Window(Window const&) = delete;
    Window& operator=(Window const&) = delete;

    // Shows the page until the window is closed: its close button, "cerrarApp",
    // the system ending the session, or requestClose(). Returns the exit status.
    int run();

    // Closes the window soon, as its close button does.
    void requestClose();
    // Brings the window to the front (out of the taskbar, back to full screen)
    // soon. False, and nothing done, once the window is closing.
    bool requestFront();
    // A close has begun: the window is going and takes no more requests.
    bool isClosing() const { return m_closing; }

    std::string_view label() const final;
    // Commands' actions, taken once the command's answer has gone out.
    void close() final;
    void minimize() final;

protected:
    Window(ShellContext const&, WindowConfig const&, std::string pageOrigin, ShellLog);

    WindowConfig const& config() const { return m_config; }
    std::string const& pageOrigin() const { return m_pageOrigin; }
    // The page's own address: its origin and the configured path.
    std::string pageUrl() const;
    // Whether `url` is one of the page's files (scheme, host and port alike).
    bool isPageUrl(std::string_view url) const;

    // The answer for `url` requested by `frame`: the page's files go to the
    // window's main frame only; any other frame asking for them (the framed
    // application embedding our origin) is refused as if they did not exist.
    AssetReply pageAsset(std::string_view url, FrameKind frame) const;

    // Whether a call counts as the page's own: made from the main frame while
    // it shows the page. Everything else is remote, and the ACL refuses it.
    CallerOrigin callerOf(std::string_view documentUrl, FrameKind frame) const;

    // One call: `payload` is the JSON text {"cmd": NAME, "args": {...}} the
    // page's shell script sends. `answer` gets the command's result ("null"
    // when it has none) or the text its promise is rejected with; then what
    // the command asked for (closing, minimising) is done.
    void answerCall(
        std::string_view payload, CallerOrigin origin, std::function<void(std::expected<std::string, Failure> const&)> const& answer);

    void log(std::string const& line) const;
    // The engine saw a close begin (its own close button, the system's, ours).
    void closing() { m_closing = true; }

    virtual int runImpl() = 0;
    // Runs `task` on the window's thread soon; callable from any thread.
    virtual void dispatchImpl(std::function<void()> task) = 0;
    virtual void closeImpl() = 0;
    virtual void minimizeImpl() = 0;
    virtual void bringToFrontImpl() = 0;

    ShellContext const& m_context;

private:
    WindowConfig const& m_config;
    Acl m_acl;
    std::string m_pageOrigin;
    ShellLog m_log;
    PendingAction m_pending { PendingAction::None };
    std::atomic<bool> m_closing { false };
};

}
