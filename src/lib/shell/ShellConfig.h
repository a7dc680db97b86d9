#pragma once

#include "Acl.h"
#include "AssetTable.h"
#include "Failure.h"

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace pexolin {

struct AppIdentity {
    std::string productName;
    std::string version;
    std::string identifier;
    std::string packageName;
    std::string packageAuthor;
    std::string packageDescription;
};

enum class Toggle { Off, On };

// One window of the shell, created at start-up.
struct WindowConfig {
    std::string label;
    std::string url; // path inside the asset table
    std::string title;
    int width { 0 };
    int height { 0 };
    Toggle fullscreen { Toggle::Off };
    Toggle resizable { Toggle::On };
    Toggle maximizable { Toggle::On };
    Toggle minimizable { Toggle::On };
    Toggle closable { Toggle::On };
    Toggle decorations { Toggle::On };
    Toggle focus { Toggle::On };
    Toggle visible { Toggle::On };
    Toggle maximized { Toggle::Off };
    Toggle alwaysOnTop { Toggle::Off };
    Toggle alwaysOnBottom { Toggle::Off };
    Toggle visibleOnAllWorkspaces { Toggle::Off };
    Toggle skipTaskbar { Toggle::Off };
    Toggle center { Toggle::Off };
};

// Everything the shell runs from, fixed when the program is built.
struct ShellContext {
    AppIdentity identity;
    std::vector<WindowConfig> windows;
    Capability capability;
    AssetTable assets;
};

// The custom URI scheme that serves the asset table; the page lives at
// pexolin://localhost/index.html.
inline constexpr char const* assetScheme = "pexolin";
inline constexpr char const* assetOrigin = "pexolin://localhost";

ShellContext buildShellContext(std::span<EmbeddedAsset const> assets);

// Builds the context on a thread of its own with an 8 MiB stack: the tables are
// large and the main thread's stack is not ours to size. Fails with a
// description when that thread cannot be started or the build throws.
std::expected<std::unique_ptr<ShellContext>, Failure> buildShellContextOnOwnThread(std::span<EmbeddedAsset const> assets);

}
