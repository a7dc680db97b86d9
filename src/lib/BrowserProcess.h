#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace pexolin {

// A Chromium-based browser started by the shell, with the DevTools pipe as its
// only remote-control channel: the browser reads the protocol on descriptor 3
// and writes on descriptor 4, and opens no port.
//
// The browser and every process it starts run in a process group of their
// own; destruction ends that group, and the browser is also told to end if
// this process dies without destructing anything.
class BrowserProcess final {
public:
    // Starts `executable` with `arguments` (argv[1] onwards), with its standard
    // streams on /dev/null. Fails with a description when the pipes cannot be
    // made or the program cannot be run.
    static std::expected<std::unique_ptr<BrowserProcess>, std::string> start(
        std::string const& executable, std::vector<std::string> const& arguments);

    ~BrowserProcess();
    BrowserProcess(BrowserProcess const&) = delete;
    BrowserProcess& operator=(BrowserProcess const&) = delete;

    // The pipe ends for DevToolsPipe, handed over once: afterwards they are -1.
    int takeToBrowser();
    int takeFromBrowser();

    int pid() const { return m_pid; }

    // Waits at most `timeout` for the browser to end by itself; true once it has.
    bool waitForExit(std::chrono::milliseconds timeout);

private:
    BrowserProcess() = default;
    void endGroup();

    int m_pid { -1 };
    int m_toBrowser { -1 };
    int m_fromBrowser { -1 };
    bool m_exited { false };
};

// The first of the Chromium-based browsers the shell knows found on PATH, as
// an absolute path; fails naming those it looked for.
std::expected<std::string, std::string> findBrowser();

}
