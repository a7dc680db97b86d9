#include "Shell.h"

#include "BrowserShell.h"
#include "DesktopShell.h"
#include "ShellConfig.h"

#include <cstdio>
#include <cstdlib>

namespace pexolin {

std::expected<int, std::string> runDesktopShell(std::span<EmbeddedAsset const> assets, ShellOptions const& options)
{
    auto context = buildShellContextOnOwnThread(assets);
    if (!context) {
        std::fprintf(stderr, "failed to create the generated shell configuration: %s\n", context.error().c_str());
        std::_Exit(101);
    }
    if (options.backend == WindowBackend::Browser) {
        auto shell = BrowserShell::create(**context, BrowserOptions { .extraArguments = options.browserArguments });
        if (!shell)
            return std::unexpected(shell.error());
        return (*shell)->run();
    }
    auto shell = DesktopShell::create(**context);
    if (!shell)
        return std::unexpected(shell.error());
    return (*shell)->run();
}

}
