#pragma once

#include "DevToolsPipe.h"
#include "Failure.h"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pexolin {

struct WindowConfig;

// A browser the window started, as the window needs to know it.
class BrowserHandle {
public:
    virtual ~BrowserHandle() = default;
    // Waits at most `timeout` for the browser to end by itself; true once it has.
    virtual bool waitForExit(std::chrono::milliseconds timeout) = 0;
    // Once it has ended by itself: its exit code; nothing when a signal or a
    // crash ended it.
    virtual std::optional<int> exitCode() const = 0;
    // Once it has ended: how, for a log line ("exit status 0", "signal 9").
    virtual std::string exitDescription() const = 0;
    // Ends the browser and everything it started, now; nothing once it has ended.
    virtual void end() = 0;
    // Lets the browser bring its window to the front over the program that
    // has the foreground now (Windows); nothing elsewhere.
    virtual void allowForeground() { }
};

// A started browser: the protocol's two pipe ends, and the process.
struct StartedBrowser {
    std::unique_ptr<PipeIo> pipe;
    std::unique_ptr<BrowserHandle> process;
    // The browser's profile folder; empty when it has none of ours.
    std::string profile;
};

// Starts a browser for the window; called again each time the browser has to
// be started anew. Fails with a description.
using BrowserLauncher = std::function<std::expected<StartedBrowser, Failure>()>;

struct BrowserOptions {
    // Added to the browser's command line after the shell's own switches.
    // Tests only (--no-sandbox as root, address-space overrides): the product
    // passes none.
    std::vector<std::string> extraArguments;
};

// The system's Chromium-based browser (findBrowser()) in app mode, on the
// program's own profile (prepared before each start), full screen when the
// window is, on a start page that is left once the window is set up.
BrowserLauncher systemBrowser(WindowConfig const& window, BrowserOptions options);

// Whether a browser holds `profile` now (its profile lock is live). A browser
// started on such a profile hands its command line to that one and ends.
bool profileInUse(std::string const& profile);

}
