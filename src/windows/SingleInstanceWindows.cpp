#include "SingleInstanceWindows.h"

#include "TrayIconWindows.h"
#include "WindowsText.h"

#include <windows.h>

#include <thread>

namespace pexolin {

namespace {

HANDLE instance = nullptr;

// The first instance's hidden window may not exist yet while it starts, and
// it answers only while its window runs. `owner` is the process found.
bool handOver(wchar_t const* windowClass, DWORD& owner)
{
    UINT const front = RegisterWindowMessageW(trayFrontMessage);
    for (int tries = 0; tries < 20; ++tries) {
        if (HWND const window = FindWindowW(windowClass, nullptr)) {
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

std::expected<SingleInstance::Start, Failure> SingleInstance::take(
    wchar_t const* mutexName, wchar_t const* windowClass, std::chrono::milliseconds wait)
{
    instance = CreateMutexW(nullptr, TRUE, mutexName);
    if (!instance)
        return std::unexpected(Failure("cannot tell whether the window already runs: " + systemErrorText(GetLastError())));
    if (GetLastError() != ERROR_ALREADY_EXISTS)
        return Start::Run;
    DWORD owner = 0;
    if (handOver(windowClass, owner))
        return Start::HandedOver;
    // The first one is ending (a close, then a start at once): it lets go
    // once its browser has gone, and is waited for to the end, so that the
    // bridge's port is free again too.
    HANDLE const first = owner ? OpenProcess(SYNCHRONIZE, FALSE, owner) : nullptr;
    auto const deadline = GetTickCount64() + static_cast<ULONGLONG>(wait.count());
    DWORD const taken = WaitForSingleObject(instance, static_cast<DWORD>(wait.count()));
    if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) {
        if (first)
            CloseHandle(first);
        return std::unexpected(Failure("another Pexolin Admin window neither came forward nor ended"));
    }
    if (first) {
        auto const now = GetTickCount64();
        WaitForSingleObject(first, now < deadline ? static_cast<DWORD>(deadline - now) : 0);
        CloseHandle(first);
    }
    return Start::Run;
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
