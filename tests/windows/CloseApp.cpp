// pexolin-close-app.exe CLASS: asks the top-level windows of a window class to
// close the way Windows Installer's Restart Manager does before it replaces a
// running program's files (WM_QUERYENDSESSION, then WM_ENDSESSION, both with
// ENDSESSION_CLOSEAPP). Wine's msiexec has no Restart Manager, so the upgrade
// check sends these itself. Exits 0 when at least one window agreed, 1 when
// none was found, 2 when one refused.

#include <windows.h>

#include <cstdio>

namespace {

struct Search {
    wchar_t const* windowClass;
    int found = 0;
    int refused = 0;
};

BOOL CALLBACK askToClose(HWND window, LPARAM data)
{
    auto& search = *reinterpret_cast<Search*>(data);
    wchar_t name[256] {};
    if (!GetClassNameW(window, name, 256) || lstrcmpW(name, search.windowClass) != 0)
        return TRUE;
    ++search.found;
    DWORD_PTR agreed = 0;
    if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, SMTO_ABORTIFHUNG, 5000, &agreed) || !agreed) {
        ++search.refused;
        return TRUE;
    }
    SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_ABORTIFHUNG, 5000, nullptr);
    return TRUE;
}

}

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: pexolin-close-app CLASS\n");
        return 2;
    }
    Search search { argv[1] };
    EnumWindows(askToClose, reinterpret_cast<LPARAM>(&search));
    std::printf("windows found: %d, refused: %d\n", search.found, search.refused);
    if (search.found == 0)
        return 1;
    return search.refused ? 2 : 0;
}
