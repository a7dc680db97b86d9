#include "TrayIconWindows.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace pexolin {

namespace {

constexpr UINT iconMessage = WM_APP + 1;
constexpr UINT quitCommand = 1;
// The icon resource both programs carry (ProgramResources.rc.in).
constexpr WORD productIconResource = 1;

std::mutex iconLock;
NOTIFYICONDATAW icon {};
bool iconShown = false;
TrayIcon settings;
UINT taskbarCreated = 0;
UINT frontMessage = 0;

bool addIcon()
{
    std::lock_guard lock(iconLock);
    iconShown = Shell_NotifyIconW(NIM_ADD, &icon) != FALSE;
    return iconShown;
}

// At exit, so no dead icon stays in the notification area until the mouse passes over it.
void removeIcon()
{
    std::lock_guard lock(iconLock);
    if (iconShown)
        Shell_NotifyIconW(NIM_DELETE, &icon);
    iconShown = false;
}

void showMenu(HWND window)
{
    HMENU const menu = CreatePopupMenu();
    if (!menu)
        return;
    AppendMenuW(menu, MF_STRING | MF_GRAYED, 0, settings.tip);
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, quitCommand, L"Quit");
    POINT cursor {};
    GetCursorPos(&cursor);
    // Without this the menu does not close when the user clicks elsewhere.
    SetForegroundWindow(window);
    UINT const chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, window, nullptr);
    DestroyMenu(menu);
    if (chosen == quitCommand && settings.quit)
        settings.quit();
}

LRESULT CALLBACK onMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == iconMessage) {
        if (LOWORD(lParam) == WM_RBUTTONUP || LOWORD(lParam) == WM_CONTEXTMENU || LOWORD(lParam) == WM_LBUTTONUP)
            showMenu(window);
        return 0;
    }
    // Explorer restarted: its new notification area knows no icons.
    if (taskbarCreated && message == taskbarCreated) {
        addIcon();
        return 0;
    }
    if (frontMessage && message == frontMessage)
        return settings.front && settings.front() ? 1 : 0;
    // Windows Installer's Restart Manager asks running programs to close
    // before it replaces their files (an upgrade), as log-off and shut-down
    // do: agree, then stop like "Quit" so no file stays in use and no reboot
    // is needed. The Restart Manager starts the program again afterwards
    // (registered in runIcon).
    if (message == WM_QUERYENDSESSION)
        return TRUE;
    if (message == WM_ENDSESSION) {
        if (wParam && settings.quit)
            settings.quit();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void say(char const* what, DWORD error)
{
    std::fprintf(
        stderr, "%s: no tray icon (%s failed, error %lu); it runs without it\n", settings.program, what, static_cast<unsigned long>(error));
    std::fflush(stderr);
}

// The product icon from the program's resources, at the size the
// notification area draws; the system's generic one if it is missing.
HICON productIcon(HINSTANCE instance)
{
    auto* const icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(productIconResource), IMAGE_ICON,
        GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    return icon ? icon : LoadIconW(nullptr, MAKEINTRESOURCEW(32512)); // IDI_APPLICATION
}

void runIcon()
{
    HINSTANCE const instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW type {};
    type.cbSize = sizeof type;
    type.lpfnWndProc = onMessage;
    type.hInstance = instance;
    type.lpszClassName = settings.windowClass;
    if (!RegisterClassExW(&type)) {
        say("RegisterClassEx", GetLastError());
        return;
    }
    // A hidden top-level window: it receives the icon's messages and Explorer's broadcast.
    HWND const window = CreateWindowExW(
        0, settings.windowClass, settings.tip, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (!window) {
        say("CreateWindowEx", GetLastError());
        return;
    }
    taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    // A message sent to this window by another process passes the
    // privilege filter only when allowed here.
    if (settings.front) {
        frontMessage = RegisterWindowMessageW(trayFrontMessage);
        ChangeWindowMessageFilterEx(window, frontMessage, MSGFLT_ALLOW, nullptr);
    }
    // After an upgrade closed it (WM_ENDSESSION above), the Restart Manager
    // starts it again; never after a crash or a hang, which the Run entry
    // covers at the next log-on.
    RegisterApplicationRestart(L"", RESTART_NO_CRASH | RESTART_NO_HANG | RESTART_NO_REBOOT);
    {
        std::lock_guard lock(iconLock);
        icon.cbSize = sizeof icon;
        icon.hWnd = window;
        icon.uID = 1;
        icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        icon.uCallbackMessage = iconMessage;
        icon.hIcon = productIcon(instance);
        wcsncpy(icon.szTip, settings.tip, sizeof icon.szTip / sizeof icon.szTip[0] - 1);
    }
    // Without an icon the hidden window stays: it still takes the Restart
    // Manager's request to close.
    if (addIcon())
        std::atexit(removeIcon);
    else
        say("Shell_NotifyIcon", GetLastError());
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

}

void showTrayIcon(TrayIcon tray)
{
    settings = std::move(tray);
    // Detached: the thread waits for messages until the process ends.
    std::thread(runIcon).detach();
}

void showTrayIcon(std::function<void()> quit)
{
    showTrayIcon(TrayIcon { .program = "pexolin-bridge",
        .subject = "the bridge",
        .windowClass = L"PexolinBridgeTray",
        .tip = L"Pexolin bridge \u2014 running",
        .quit = std::move(quit),
        .front = {} });
}

}
