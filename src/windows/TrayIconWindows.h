#pragma once

// The bridge's icon in the Windows notification area (Windows build only).

#include <functional>

namespace pexolin {

// Shows "Pexolin bridge — running" in the notification area, with a menu whose
// "Quit" calls `quit` (on the icon's own thread). Returns at once: the icon
// lives on a thread of its own until the process ends, and comes back when
// Explorer restarts. Where there is no desktop (a service, a console without
// one, Wine without a display) the bridge runs on without an icon and says so
// once on stderr; nothing here can stop the bridge.
// The icon's hidden top-level window (class "PexolinBridgeTray") also takes
// the Restart Manager's and the session's requests to close
// (WM_QUERYENDSESSION, WM_ENDSESSION), which call `quit` as "Quit" does.
void showTrayIcon(std::function<void()> quit);

// The message (RegisterWindowMessage) a second start of a program sends to
// the first one's hidden window to have its window brought to the front; the
// answer is 1 when the first one took it.
inline constexpr wchar_t trayFrontMessage[] = L"Pexolin.BringToFront";

struct TrayIcon {
    char const* program;
    char const* subject; // what runs on without the icon: "the bridge"
    wchar_t const* windowClass;
    wchar_t const* tip;
    std::function<void()> quit;
    // Called when trayFrontMessage comes; the sender is told whether it was
    // taken (true: a window runs and will come forward). Without it the
    // message is not taken.
    std::function<bool()> front;
};

// The same icon with a class, a tip and actions of the program's own.
void showTrayIcon(TrayIcon tray);

}
