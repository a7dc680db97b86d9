#include "SingleInstanceWindows.h"

#include "TrayIconWindows.h"
#include "WindowsText.h"

#include <windows.h>

#include <thread>

namespace pexolin {

namespace {

HANDLE instance = nullptr;

// The first instance's hidden window may not exist yet while it starts, and
// it answers only once its window runs.
bool handOver(wchar_t const* windowClass)
{
    UINT const front = RegisterWindowMessageW(trayFrontMessage);
    for (int tries = 0; tries < 20; ++tries) {
        if (HWND const window = FindWindowW(windowClass, nullptr)) {
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            AllowSetForegroundWindow(owner);
            DWORD_PTR taken = 0;
            if (SendMessageTimeoutW(window, front, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, 5000, &taken) && taken == 1)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}

std::expected<SingleInstance::Start, std::string> SingleInstance::take(
    wchar_t const* mutexName, wchar_t const* windowClass, std::chrono::milliseconds wait)
{
    instance = CreateMutexW(nullptr, TRUE, mutexName);
    if (!instance)
        return std::unexpected("cannot tell whether the window already runs: " + systemErrorText(GetLastError()));
    if (GetLastError() != ERROR_ALREADY_EXISTS)
        return Start::Run;
    if (handOver(windowClass))
        return Start::HandedOver;
    // The first one is ending (a close, then a start at once): it lets go
    // once its browser has gone.
    switch (WaitForSingleObject(instance, static_cast<DWORD>(wait.count()))) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
        return Start::Run;
    default:
        return std::unexpected(std::string("another Pexolin Admin window neither came forward nor ended"));
    }
}

void SingleInstance::release()
{
    if (instance) {
        ReleaseMutex(instance);
        CloseHandle(instance);
        instance = nullptr;
    }
}

}
