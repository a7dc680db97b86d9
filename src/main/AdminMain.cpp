// pexolin-admin: the print bridge on the runtime's worker threads and the
// desktop window on the main thread. The process lives as long as the window.

#include "BridgeConfig.h"
#include "CommandLine.h"
#include "Runtime.h"
#include "Server.h"
#include "Shell.h"

#include <boost/asio/post.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr pexolin::ProgramInfo program {
    "pexolin-admin",
    "Opens the Pexolin Admin window (the administration web application, full\n"
    "screen) and runs the print bridge on 127.0.0.1:5173 beside it, until the window\n"
    "closes. It needs a graphical display (DISPLAY or WAYLAND_DISPLAY); without one,\n"
    "run pexolin-bridge for the print bridge alone.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n",
};

// A windowed program has no console of its own: it writes only when it cannot
// run at all, or runs without its bridge, and then one line where the session
// keeps its programs' output (a terminal, the journal).
[[noreturn]] void fatal(char const* message)
{
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

}

int main(int argc, char** argv)
{
    if (auto status = pexolin::handleCommandLine(argc, argv, program, stdout, stderr))
        return *status;

    auto runtime = pexolin::Runtime::build();
    if (!runtime)
        fatal("Failed building the Runtime");

    // Detached: nothing waits for the bridge, and nothing orders its bind against
    // the window. If 127.0.0.1:5173 cannot be bound, only this task ends and the
    // window runs on without a bridge.
    auto& rt = **runtime;
    boost::asio::post(rt.io(), [&rt] {
        auto bridge = pexolin::Bridge::bind(pexolin::BridgeConfig::fromBuildSettings(), rt);
        if (!bridge) {
            // The window stays: the administration application works without
            // printing, and the line tells whoever looks why tickets do not print.
            std::fprintf(stderr, "%s; the window runs without the print bridge\n", bridge.error().c_str());
            std::fflush(stderr);
            return;
        }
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
