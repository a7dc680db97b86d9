/*
 * Creates the browser's profile directory under the user's LocalAppData, and tests a profile's
 * lock by trying to open it.
 */
#include "BrowserProfile.h"
#include "WindowsText.h"

#include <windows.h>

#include <shlobj.h>

namespace pexolin {

std::expected<std::string, Failure> browserProfileDirectory()
{
    PWSTR localAppData = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &localAppData) != S_OK) {
        // The buffer has to be freed even when the call fails; freeing null does nothing.
        CoTaskMemFree(localAppData);
        return std::unexpected(Failure("no place for the browser's profile: the user's LocalAppData folder is unknown"));
    }
    std::wstring path = localAppData;
    CoTaskMemFree(localAppData);
    // CreateDirectoryW makes one level per call, so the parent comes first.
    for (auto const* part : { L"\\Pexolin Admin", L"\\browser-profile" }) {
        path += part;
        if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return std::unexpected(Failure("cannot create " + toUtf8(path) + ": " + systemErrorText(GetLastError())));
    }
    return toUtf8(path);
}

// A running Chromium-based browser keeps the file "lockfile" of its profile
// open without sharing; one that was killed leaves it behind, unlocked.
bool profileInUse(std::string const& profile)
{
    auto const path = toWide(profile) + L"\\lockfile";
    // Asking for access without sharing clashes with the handle a running browser holds;
    // OPEN_EXISTING keeps the test from creating the file.
    HANDLE const file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return false;
    }
    // Other errors, such as a missing file, count as not in use.
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

}
