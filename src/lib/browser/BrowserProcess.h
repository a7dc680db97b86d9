#pragma once

#include "BrowserLauncher.h"
#include "DevToolsPipe.h"
#include "Failure.h"

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pexolin {

// A Chromium-based browser started by the shell, with the DevTools pipe as its
// only remote-control channel: the browser reads the protocol on descriptor 3
// and writes on descriptor 4, and opens no port. Nothing else of this process
// (the bridge's listening socket above all) is inherited by it.
//
// On Linux the browser and every process it starts run in a process group of
// their own; destruction ends that group, and the browser is also told to end
// if this process dies without destructing anything
// (BrowserProcessPosix.cpp). On Windows they run in a job object that the
// system ends with the last handle to it, so when this process ends in any way
// (BrowserProcessWindows.cpp).
class BrowserProcess final : public BrowserHandle {
public:
    // Starts `executable` with `arguments` (argv[1] onwards), with no standard
    // streams of ours. Fails with a description when the pipes cannot be made
    // or the program cannot be run.
    static std::expected<std::unique_ptr<BrowserProcess>, Failure> start(
        std::string const& executable, std::vector<std::string> const& arguments);

    ~BrowserProcess() override;
    BrowserProcess(BrowserProcess const&) = delete;
    BrowserProcess& operator=(BrowserProcess const&) = delete;

    // The pipe ends for DevToolsPipe, handed over once.
    PipeEnd takeToBrowser();
    PipeEnd takeFromBrowser();

    bool waitForExit(std::chrono::milliseconds timeout) override;
    std::optional<int> exitCode() const override { return m_exitCode; }
    std::string exitDescription() const override { return m_exitDescription; }
    void end() override;
    void allowForeground() override;

private:
    struct Platform;
    BrowserProcess();

    std::unique_ptr<Platform> m_platform;
    bool m_exited { false };
    std::optional<int> m_exitCode;
    std::string m_exitDescription;
};

#ifdef _WIN32
// One direction of the browser's pipe as start() makes it: first the end kept
// here (not inheritable, and overlapped, so that using it has a time limit),
// then the browser's inheritable end. The caller owns both.
std::expected<std::pair<PipeEnd, PipeEnd>, Failure> makeBrowserPipe(bool weRead);
#endif

// The first of the Chromium-based browsers the shell knows that is installed,
// as an absolute path; fails naming those it looked for. On Linux they are
// looked for on PATH; on Windows in the registry's App Paths (machine, then
// user) and then in their usual install folders, Microsoft Edge first.
std::expected<std::string, Failure> findBrowser();

}
