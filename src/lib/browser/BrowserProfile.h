#pragma once

#include "Failure.h"

#include <expected>
#include <string>

namespace pexolin {

// Where the browser keeps the program's own profile, kept between runs and
// created if missing: under $XDG_CACHE_HOME (or ~/.cache), or on Windows under
// %LOCALAPPDATA%\Pexolin Admin (BrowserProfilePosix.cpp, BrowserProfileWindows.cpp).
std::expected<std::string, Failure> browserProfileDirectory();

// Gets the profile ready for a start: a fresh one gets what a kiosk needs, and
// every one is marked as cleanly closed, so a browser that was ended (the
// program killed, the till switched off) offers to restore nothing.
void preparePreferences(std::string const& profile);

// Whether a running browser holds `profile`: its lock is live.
bool profileInUse(std::string const& profile);

}
