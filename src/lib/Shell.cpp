#include "Shell.h"

#include "BrowserWindow.h"
#include "ShellConfig.h"

#ifdef PEXOLIN_HAS_WEBKIT
#    include "WebKitWindow.h"
#endif

#include <cstdio>
#include <cstdlib>

namespace pexolin {

std::expected<std::unique_ptr<Window>, std::string> openWindow(ShellContext const& context, ShellOptions const& options)
{
#ifdef PEXOLIN_HAS_WEBKIT
    if (options.backend == WindowBackend::WebKitGtk) {
        auto window = WebKitWindow::create(context, options.log);
        if (!window)
            return std::unexpected(window.error());
        return std::unique_ptr<Window>(std::move(*window));
    }
#endif
    if (context.windows.empty())
        return std::unexpected(std::string("no window is configured"));
    auto window = BrowserWindow::create(
        context, systemBrowser(context.windows.front(), BrowserOptions { .extraArguments = options.browserArguments }), options.log);
    if (!window)
        return std::unexpected(window.error());
    return std::unique_ptr<Window>(std::move(*window));
}

std::expected<int, std::string> runDesktopShell(std::span<EmbeddedAsset const> assets, ShellOptions const& options)
{
    auto context = buildShellContextOnOwnThread(assets);
    if (!context) {
        std::fprintf(stderr, "failed to create the generated shell configuration: %s\n", context.error().c_str());
        std::_Exit(101);
    }
    auto window = openWindow(**context, options);
    if (!window)
        return std::unexpected(window.error());
    return (*window)->run();
}

}
