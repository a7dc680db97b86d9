#pragma once

#include "AssetTable.h"
#include "BrowserLauncher.h"
#include "Failure.h"
#include "Window.h"

#include <expected>
#include <memory>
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
std::expected<std::unique_ptr<Window>, Failure> openWindow(ShellContext const& context, ShellOptions const& options);

}
