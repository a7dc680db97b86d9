// pexolin-admin.exe: the print bridge on the runtime's worker threads and the
// window, the system's Microsoft Edge (or Chrome) in app mode driven over the
// DevTools pipe, from the main thread. The process lives as long as the window;
// the browser lives no longer than the process.

#include "AdminStartup.h"
#include "CommandLine.h"
#include "ProgramOutput.h"
#include "SingleInstanceWindows.h"
#include "TrayIconWindows.h"

#include <windows.h>

#include <shlobj.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace {

using namespace std::chrono_literals;

constexpr pexolin::ProgramInfo program {
    "pexolin-admin",
    "Opens the Pexolin Admin window (the administration web application, full\n"
    "screen, in Microsoft Edge or Google Chrome in app mode, with a profile of its\n"
    "own under %LOCALAPPDATA%\\Pexolin Admin) and runs the print bridge on\n"
    "127.0.0.1:5173 beside it, until the window closes. A second start brings the\n"
    "window to the front.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n",
};

// One per user session: a till's other users have windows of their own.
constexpr wchar_t instanceMutex[] = L"Local\\Pexolin Admin window";
constexpr wchar_t trayWindowClass[] = L"PexolinAdminTray";

std::mutex windowLock;
pexolin::Window* runningWindow = nullptr;

// From the tray's thread: what the running window said, or false when none
// runs (it has not opened yet, or it has closed and the program is ending).
template<typename Action>
bool withWindow(Action action)
{
    std::lock_guard lock(windowLock);
    if (!runningWindow)
        return false;
    if constexpr (std::is_same_v<decltype((runningWindow->*action)()), bool>) {
        return (runningWindow->*action)();
    } else {
        (runningWindow->*action)();
        return true;
    }
}

// Beside the browser's profile: %LOCALAPPDATA%\Pexolin Admin\pexolin-admin.log.
// A program started at log-on has nobody reading its standard error, and a
// message box is gone once clicked: the file is what a technician finds later.
void appendToLog(std::string const& line)
{
    PWSTR localAppData = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &localAppData) != S_OK) {
        CoTaskMemFree(localAppData);
        return;
    }
    std::wstring path = localAppData;
    CoTaskMemFree(localAppData);
    path += L"\\Pexolin Admin";
    CreateDirectoryW(path.c_str(), nullptr);
    path += L"\\pexolin-admin.log";
    std::FILE* file = _wfopen(path.c_str(), L"ab");
    if (!file)
        return;
    char stamp[32] {};
    std::time_t const now = std::time(nullptr);
    std::tm local {};
    localtime_s(&local, &now);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(file, "%s %s\r\n", stamp, line.c_str());
    std::fclose(file);
}

[[noreturn]] void fatal(std::string const& message)
{
    appendToLog(message);
    pexolin::reportFatal(program.name, message);
    std::_Exit(EXIT_FAILURE);
}

}

int main(int argc, char** argv)
{
    pexolin::attachToParentConsole();
    if (auto status = pexolin::handleCommandLine(argc, argv, program, stdout, stderr))
        return *status;

    // Held until the browser has gone, so a start right after a close waits
    // for the closing program instead of finding it and leaving nothing.
    auto instance = pexolin::SingleInstance::take(instanceMutex, trayWindowClass, std::chrono::minutes(2));
    if (!instance)
        fatal(instance.error().message);
    if (*instance == pexolin::SingleInstance::Start::HandedOver)
        return EXIT_SUCCESS;

    pexolin::showTrayIcon(pexolin::TrayIcon {
        .program = "pexolin-admin",
        .subject = "the window",
        .windowClass = trayWindowClass,
        .tip = L"Pexolin Admin \u2014 running",
        .quit = [] { withWindow(&pexolin::Window::requestClose); },
        .front = [] { return withWindow(&pexolin::Window::requestFront); },
    });

    pexolin::AdminStart start;
    start.fatal = [](std::string const& message, int status) {
        appendToLog(message);
        pexolin::reportFatal(program.name, message);
        pexolin::SingleInstance::release();
        std::_Exit(status);
    };
    // The log tells whoever looks why tickets do not print, or what the
    // window had to mend.
    start.warn = appendToLog;
    start.window.backend = pexolin::WindowBackend::Browser;
    start.window.log = appendToLog;
    start.running = [](pexolin::Window* window) {
        std::lock_guard lock(windowLock);
        runningWindow = window;
    };
    int const status = pexolin::runAdmin(start);
    // The window has closed and its browser has gone (its job with it): the
    // next start may run. The process ends here, bridge and running printer
    // jobs with it, without waiting for the runtime's threads.
    pexolin::SingleInstance::release();
    std::_Exit(status);
}
