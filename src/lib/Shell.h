#pragma once

#include "AssetTable.h"
#include "BrowserLauncher.h"
#include "Window.h"

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace pexolin {

// What shows the window: GTK + WebKitGTK in process (the default), or a
// Chromium-based browser in app mode driven over the DevTools pipe.
enum class WindowBackend { WebKitGtk, Browser };

struct ShellOptions {
    WindowBackend backend { WindowBackend::WebKitGtk };
    // Added to the browser's command line; test builds only.
    std::vector<std::string> browserArguments;
    // Where the window's log lines go.
    ShellLog log;
};

// Opens the window "main" with the engine `options` names (only the browser
// where there is no WebKitGTK). Fails with the reason the window could not
// open.
std::expected<std::unique_ptr<Window>, std::string> openWindow(ShellContext const& context, ShellOptions const& options);

// Runs the desktop shell on the calling thread, which must be the process's
// main thread: builds the configuration (on a thread of its own; if that fails
// it writes one line to standard error and ends the process with status 101),
// opens the window "main" and runs its event loop until the window closes.
// Returns the exit status then, or the reason the shell could not start.
std::expected<int, std::string> runDesktopShell(std::span<EmbeddedAsset const> assets, ShellOptions const& options = {});

}
