#include "ProgramOutput.h"

#include "WindowsText.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace pexolin {

namespace {

bool usable(DWORD which)
{
    HANDLE const handle = GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

bool hasErrorOutput = false;

}

void attachToParentConsole()
{
    bool const hadOutput = usable(STD_OUTPUT_HANDLE);
    bool const hadError = usable(STD_ERROR_HANDLE);
    hasErrorOutput = hadError;
    // Redirected by whoever started us (a script, a service wrapper): those
    // handles are where the output is wanted.
    if (hadOutput && hadError)
        return;
    // Started from Explorer, the Run key or a shortcut there is no console to
    // join, and nothing should appear.
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    // The C runtime set its streams up on the handles the process started with
    // (none): point the missing ones at the console just joined.
    if (!hadOutput)
        std::freopen("CONOUT$", "w", stdout);
    if (!hadError)
        std::freopen("CONOUT$", "w", stderr);
    hasErrorOutput = true;
}

void reportFatal(std::string_view program, std::string_view message)
{
    if (hasErrorOutput) {
        std::fprintf(
            stderr, "%.*s: %.*s\n", static_cast<int>(program.size()), program.data(), static_cast<int>(message.size()), message.data());
        std::fflush(stderr);
        return;
    }
    auto const text = toWide(message);
    auto const title = toWide(program);
    MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}
