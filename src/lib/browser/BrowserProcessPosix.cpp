/*
 * Starts the browser with fork and exec, keeps one end of each of its two pipes, and later waits
 * for it or ends its process group. start() does all allocation before the fork, becomeBrowser()
 * is the child's side, and a third pipe tells the parent whether the exec worked. Platform holds
 * the process id and the kept pipe ends until the take functions hand those out. waitForExit()
 * reaps the browser and records how it ended, and end() builds on it, with m_exited keeping either
 * from waiting for a process already reaped.
 */
#include "BrowserProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace pexolin {

namespace {

// Debian's and Ubuntu's Chromium, then Google Chrome and Microsoft Edge.
constexpr char const* browserNames[] = {
    "chromium",
    "chromium-browser",
    "google-chrome-stable",
    "google-chrome",
    "microsoft-edge-stable",
    "microsoft-edge",
};

// A pipe whose ends sit above the descriptors the child must set up (0–4), so
// that setting those up never overwrites one of them; both close on exec.
std::expected<std::pair<int, int>, Failure> highPipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return std::unexpected(Failure("cannot create a pipe for the browser: " + std::string(std::strerror(errno))));
    // F_DUPFD_CLOEXEC takes the lowest free descriptor from 10 up, so ends at 3 and 4 might become
    // 10 and 11. Left at 3, an end could also meet dup2(3, 3), which does nothing and leaves
    // close-on-exec set, and the browser would start without it.
    std::pair<int, int> result { -1, -1 };
    result.first = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 10);
    result.second = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
    // Saved before the close calls, which may change errno.
    int const error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    if (result.first < 0 || result.second < 0) {
        if (result.first >= 0)
            ::close(result.first);
        if (result.second >= 0)
            ::close(result.second);
        return std::unexpected(Failure("cannot create a pipe for the browser: " + std::string(std::strerror(error))));
    }
    return result;
}

// Only async-signal-safe calls between fork and exec: the process has other
// threads whose locks may be held.
[[noreturn]] void becomeBrowser(char const* path, char* const* argv, int parent, int commandsIn, int eventsOut, int devNull, int report)
{
    ::setpgid(0, 0);
    // The browser goes when this process goes, even by SIGKILL.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, its death sends no signal any more. The child
    // then has another parent, which this comparison detects.
    if (::getppid() != parent)
        ::_exit(127);

    // The signal mask survives fork and exec, so a signal blocked in the starting thread, SIGTERM
    // included, would stay blocked in the browser.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored SIGPIPE would be inherited across exec.
    ::signal(SIGPIPE, SIG_DFL);

    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    ::dup2(commandsIn, 3);
    ::dup2(eventsOut, 4);
    // Nothing else of ours (the bridge's listening socket above all) goes with it.
    for (int fd = 5; fd < 1024; ++fd) {
        // The report pipe must stay open for a failed exec to be told; a successful one closes it
        // through close-on-exec.
        if (fd != report)
            ::close(fd);
    }
    ::execv(path, argv);
    // Reached only when execv has failed. The parent reads these bytes as an int and turns them
    // into the message.
    int const error = errno;
    auto ignored = ::write(report, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

}

// A descriptor of -1 is not held here, and a pid of -1 means there is no process to signal.
struct BrowserProcess::Platform {
    int pid { -1 };
    int toBrowser { -1 };
    int fromBrowser { -1 };
};

BrowserProcess::BrowserProcess()
    : m_platform(std::make_unique<Platform>())
{
}

std::expected<std::string, Failure> findBrowser()
{
    char const* path = std::getenv("PATH");
    std::string const directories = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::string tried;
    // Names are the outer loop, so an earlier name in the last directory wins over a later name in
    // the first.
    for (auto const* name : browserNames) {
        std::size_t start = 0;
        // For "/usr/bin:/bin" (13 characters) the first round takes 0 to 8 and sets start to 9;
        // the second takes "/bin" and sets start to 14, which ends the loop.
        while (start <= directories.size()) {
            auto end = directories.find(':', start);
            if (end == std::string::npos)
                end = directories.size();
            auto const directory = directories.substr(start, end - start);
            start = end + 1;
            // Empty and relative entries are skipped, which keeps the result an absolute path.
            if (directory.empty() || directory.front() != '/')
                continue;
            auto candidate = directory + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        tried += tried.empty() ? "" : ", ";
        tried += name;
    }
    return std::unexpected(Failure("no Chromium-based browser found on PATH (looked for " + tried + ")"));
}

std::expected<std::unique_ptr<BrowserProcess>, Failure> BrowserProcess::start(
    std::string const& executable, std::vector<std::string> const& arguments)
{
    // A browser that has gone must be a failed write, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);

    auto commands = highPipe();
    if (!commands)
        return std::unexpected(commands.error());
    auto events = highPipe();
    if (!events) {
        ::close(commands->first);
        ::close(commands->second);
        return std::unexpected(events.error());
    }
    auto report = highPipe();
    int const devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    auto closeAll = [&] {
        for (int fd : { commands->first, commands->second, events->first, events->second, devNull })
            if (fd >= 0)
                ::close(fd);
        if (report) {
            ::close(report->first);
            ::close(report->second);
        }
    };
    if (!report || devNull < 0) {
        closeAll();
        return std::unexpected(
            Failure(std::string("cannot prepare the browser's process: ") + (report ? std::strerror(errno) : report.error().message)));
    }

    // Built before the fork because the child may not allocate. argv points into these strings, so
    // storage must not change once argv is filled.
    std::vector<std::string> storage;
    storage.push_back(executable);
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Taken before the fork, so that the child can compare it with getppid().
    int const parent = static_cast<int>(::getpid());
    pid_t const pid = ::fork();
    if (pid < 0) {
        int const error = errno;
        closeAll();
        return std::unexpected(Failure("cannot start the browser: " + std::string(std::strerror(error))));
    }
    if (pid == 0)
        becomeBrowser(executable.c_str(), argv.data(), parent, commands->first, events->second, devNull, report->second);

    // Set here too, so the group exists before anything is sent to it.
    ::setpgid(pid, pid);
    ::close(commands->first);
    ::close(events->second);
    ::close(devNull);
    ::close(report->second);
    // The read ends with 0 bytes when a successful exec closes the child's write end, or with a
    // whole int when exec failed. This process must have closed its own write end first, or the
    // read would never see the end of the pipe.
    int error = 0;
    ssize_t got;
    do
        got = ::read(report->first, &error, sizeof error);
    while (got < 0 && errno == EINTR);
    ::close(report->first);

    // Made before the result is checked, so that on failure its destructor closes the two kept
    // ends.
    std::unique_ptr<BrowserProcess> process(new BrowserProcess);
    process->m_platform->pid = pid;
    process->m_platform->toBrowser = commands->second;
    process->m_platform->fromBrowser = events->first;
    if (got == sizeof error) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        process->m_exited = true;
        return std::unexpected(Failure(executable + " could not be run: " + std::strerror(error)));
    }
    return process;
}

BrowserProcess::~BrowserProcess()
{
    if (m_platform->toBrowser >= 0)
        ::close(m_platform->toBrowser);
    if (m_platform->fromBrowser >= 0)
        ::close(m_platform->fromBrowser);
    end();
}

// Leaves -1 behind, so the destructor does not close a descriptor that now belongs to the caller,
// and a second call returns -1.
PipeEnd BrowserProcess::takeToBrowser()
{
    return std::exchange(m_platform->toBrowser, -1);
}

PipeEnd BrowserProcess::takeFromBrowser()
{
    return std::exchange(m_platform->fromBrowser, -1);
}

// Polls every 20 ms without blocking in waitpid. The status is looked at before the deadline, so a
// timeout of zero still makes one check.
bool BrowserProcess::waitForExit(std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_exited) {
        int status = 0;
        pid_t const done = ::waitpid(m_platform->pid, &status, WNOHANG);
        // ECHILD means there is no such child left to reap, so its status cannot be learned, but
        // it counts as exited.
        if (done == m_platform->pid || (done < 0 && errno == ECHILD)) {
            m_exited = true;
            if (done != m_platform->pid) {
                // Exit status 3 sets the code to 3; death by signal 9 leaves the code empty and
                // fills only the description.
                m_exitDescription = "an unknown status";
            } else if (WIFEXITED(status)) {
                m_exitCode = WEXITSTATUS(status);
                m_exitDescription = "exit status " + std::to_string(*m_exitCode);
            } else if (WIFSIGNALED(status)) {
                m_exitDescription = "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
            }
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void BrowserProcess::allowForeground()
{
}

// The browser's helpers (renderers, GPU, zygotes) share its group. They end
// by themselves once the browser has gone, but a stuck one must not outlive us.
void BrowserProcess::end()
{
    // A pid of -1 would turn kill(-pid) into a signal to process 1, and 0 would hit our own group.
    // The check also makes a second call harmless.
    int const pid = m_platform->pid;
    if (pid <= 0)
        return;
    if (!m_exited) {
        ::kill(-pid, SIGTERM);
        // The browser gets 5 seconds to end after SIGTERM, then up to 5 more to be reaped after
        // SIGKILL, so this can block for about 10.
        if (!waitForExit(std::chrono::seconds(5))) {
            ::kill(-pid, SIGKILL);
            waitForExit(std::chrono::seconds(5));
        }
    }
    // Helpers still in the group after the browser ended.
    ::kill(-pid, SIGKILL);
    m_platform->pid = -1;
}

}
