#include "AdminStartup.h"

#include "Runtime.h"
#include "Server.h"
#include "ShellConfig.h"

#include <cstdlib>

namespace pexolin {

int runAdmin(AdminStart const& start)
{
    auto runtime = Runtime::build();
    if (!runtime)
        start.fatal("Failed building the Runtime", EXIT_FAILURE);

    // The window runs without the bridge rather than not at all: the line
    // tells whoever looks why tickets do not print.
    startBridgeBesideWindow(**runtime, [&](std::string const& reason) { start.warn(reason + "; the window runs without the print bridge"); });

    auto context = buildShellContextOnOwnThread(embeddedAssets());
    if (!context)
        start.fatal("failed to create the generated shell configuration: " + context.error().message, 101);
    auto window = openWindow(**context, start.window);
    if (!window)
        start.fatal("error while running desktop application: " + window.error().message, EXIT_FAILURE);
    if (start.running)
        start.running(window->get());
    int const status = (*window)->run();
    if (start.running)
        start.running(nullptr);
    return status;
}

}
