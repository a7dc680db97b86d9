// pexolin-bridge: the print bridge without a window, served until SIGINT/SIGTERM.

#include "BridgeConfig.h"
#include "CommandLine.h"
#include "ProgramOutput.h"
#include "Runtime.h"
#include "Server.h"
#include "StopRequests.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr pexolin::ProgramInfo program {
    "pexolin-bridge",
    "Runs the Pexolin print bridge without a window: an HTTP server on 127.0.0.1:5173\n"
    "that prints ESC/POS tickets (USB, TCP port 9100, serial port, system spooler),\n"
    "opens cash drawers and lists USB printers. It serves until SIGINT or SIGTERM.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n",
};

}

int main(int argc, char** argv)
{
    pexolin::attachToParentConsole();
    if (auto status = pexolin::handleCommandLine(argc, argv, program, stdout, stderr))
        return *status;

    auto runtime = pexolin::Runtime::build();
    if (!runtime) {
        pexolin::reportFatal(program.name, runtime.error().message);
        return EXIT_FAILURE;
    }

    auto bridge = pexolin::Bridge::bind(pexolin::BridgeConfig::fromBuildSettings(), **runtime);
    if (!bridge) {
        // A headless bridge has nothing else to do, so the bind failure ends the
        // process; under systemd the unit's restart policy tries again later.
        pexolin::reportFatal(program.name, bridge.error().message + " (is another pexolin-bridge or pexolin-admin running?)");
        return EXIT_FAILURE;
    }
    (*bridge)->start();

    pexolin::callOnStopRequest((*runtime)->io(), [&] {
        (*bridge)->stop();
        (*runtime)->stop();
    });
    (*runtime)->join();
    return EXIT_SUCCESS;
}
