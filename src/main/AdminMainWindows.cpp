// pexolin-admin.exe: the print bridge on the runtime's worker threads and the
// window, the system's Microsoft Edge (or Chrome) in app mode driven over the
// DevTools pipe, from the main thread. The process lives as long as the window;
// the browser lives no longer than the process.

#include "BrowserShell.h"
#include "CommandLine.h"
#include "ProgramOutput.h"
#include "Runtime.h"
#include "Server.h"
#include "ShellConfig.h"
#include "TrayIconWindows.h"
#include "WindowsText.h"

#include <windows.h>

#include <shlobj.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

std::mutex shellLock;
pexolin::BrowserShell* runningShell = nullptr;

void withShell(void (pexolin::BrowserShell::*action)())
{
    std::lock_guard lock(shellLock);
    if (runningShell)
        (runningShell->*action)();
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

// Another pexolin-admin runs in this session: ask it to bring its window to
// the front, letting it take the foreground (which the user gave to this
// start), and end. Its hidden window may not exist yet while it starts.
int handOverToFirstInstance()
{
    for (int tries = 0; tries < 100; ++tries) {
        if (HWND const window = FindWindowW(trayWindowClass, nullptr)) {
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            AllowSetForegroundWindow(owner);
            PostMessageW(window, RegisterWindowMessageW(pexolin::trayFrontMessage), 0, 0);
            return EXIT_SUCCESS;
        }
        std::this_thread::sleep_for(100ms);
    }
    // It has not shown itself within 10 s (it may be ending): starting a
    // second window on the same profile would only be handed over to it.
    return EXIT_SUCCESS;
}

}

int main(int argc, char** argv)
{
    pexolin::attachToParentConsole();
    if (auto status = pexolin::handleCommandLine(argc, argv, program, stdout, stderr))
        return *status;

    // Kept open for the life of the process; the system closes it at the end.
    HANDLE const instance = CreateMutexW(nullptr, FALSE, instanceMutex);
    if (instance && GetLastError() == ERROR_ALREADY_EXISTS)
        return handOverToFirstInstance();

    pexolin::showTrayIcon(pexolin::TrayIcon {
        .program = "pexolin-admin",
        .subject = "the window",
        .windowClass = trayWindowClass,
        .tip = L"Pexolin Admin \u2014 running",
        .quit = [] { withShell(&pexolin::BrowserShell::requestClose); },
        .front = [] { withShell(&pexolin::BrowserShell::requestFront); },
    });

    auto runtime = pexolin::Runtime::build();
    if (!runtime)
        fatal("Failed building the Runtime");

    pexolin::startBridgeBesideWindow(**runtime, [](std::string const& reason) {
        // The log tells whoever looks why tickets do not print.
        appendToLog(reason + "; the window runs without the print bridge");
    });

    auto context = pexolin::buildShellContextOnOwnThread(pexolin::embeddedAssets());
    if (!context)
        fatal("failed to create the generated shell configuration: " + context.error());
    auto shell = pexolin::BrowserShell::create(**context, {});
    if (!shell)
        fatal("error while running desktop application: " + shell.error());
    {
        std::lock_guard lock(shellLock);
        runningShell = shell->get();
    }
    int const status = (*shell)->run();
    {
        std::lock_guard lock(shellLock);
        runningShell = nullptr;
    }
    // The window has closed: the process ends here, bridge and running printer
    // jobs with it, without waiting for the runtime's threads. The browser's
    // job goes with the process.
    std::_Exit(status);
}
