// pexolin-admin: the print bridge on the runtime's worker threads and the
// desktop window on the main thread. The process lives as long as the window.

#include "BridgeConfig.h"
#include "Runtime.h"
#include "Server.h"
#include "Shell.h"

#include <boost/asio/post.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// A windowed program has no console: this is the only text it writes of its own,
// and only when it cannot run at all.
[[noreturn]] void fatal(char const* message)
{
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

}

int main()
{
    auto runtime = pexolin::Runtime::build();
    if (!runtime)
        fatal("Failed building the Runtime");

    // Detached: nothing waits for the bridge, and nothing orders its bind against
    // the window. If 127.0.0.1:5173 cannot be bound, only this task ends and the
    // window runs on without a bridge.
    auto& rt = **runtime;
    boost::asio::post(rt.io(), [&rt] {
        auto bridge = pexolin::Bridge::bind(pexolin::BridgeConfig::fromBuildSettings(), rt);
        if (!bridge)
            return;
        (*bridge)->start();
        // Serves until the process ends; it is never stopped on its own.
        static std::shared_ptr<pexolin::Bridge> running;
        running = std::move(*bridge);
    });

    auto status = pexolin::runDesktopShell(pexolin::embeddedAssets());
    if (!status) {
        auto message = "error while running desktop application: " + status.error();
        fatal(message.c_str());
    }
    // The window has closed: the process ends here, bridge and running printer
    // jobs with it, without waiting for the runtime's threads.
    std::_Exit(*status);
}
