/*
 * Chooses the window engine and returns the opened window through the common Window type, passing
 * on the engine's own failure if it cannot be created.
 */
#include "Shell.h"

#include "BrowserWindow.h"
#include "ShellConfig.h"

#ifdef PEXOLIN_HAS_WEBKIT
#    include "WebKitWindow.h"
#endif

namespace pexolin {

std::expected<std::unique_ptr<Window>, Failure> openWindow(ShellContext const& context, ShellOptions const& options)
{
#ifdef PEXOLIN_HAS_WEBKIT
    // Without PEXOLIN_HAS_WEBKIT this branch is not compiled, so even the default backend opens a
    // browser.
    if (options.backend == WindowBackend::WebKitGtk) {
        auto window = WebKitWindow::create(context, options.log);
        if (!window)
            return std::unexpected(window.error());
        return std::unique_ptr<Window>(std::move(*window));
    }
#endif
    // Must come before front(), which is undefined on an empty list.
    if (context.windows.empty())
        return std::unexpected(Failure("no window is configured"));
    auto window = BrowserWindow::create(
        context, systemBrowser(context.windows.front(), BrowserOptions { .extraArguments = options.browserArguments }), options.log);
    if (!window)
        return std::unexpected(window.error());
    return std::unique_ptr<Window>(std::move(*window));
}

}
