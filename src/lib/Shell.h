#pragma once

#include "AssetTable.h"

#include <expected>
#include <span>
#include <string>

namespace pexolin {

// Runs the desktop shell on the calling thread, which must be the process's
// main thread: builds the configuration (on a thread of its own; if that fails
// it writes one line to standard error and ends the process with status 101),
// opens the window "main" and runs its event loop until the window closes.
// Returns the exit status then, or the reason the shell could not start.
std::expected<int, std::string> runDesktopShell(std::span<EmbeddedAsset const> assets);

}
