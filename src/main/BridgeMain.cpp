// pexolin-bridge: the print bridge without a window, served until SIGINT/SIGTERM.

#include "BridgeConfig.h"
#include "Runtime.h"
#include "Server.h"

#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>

int main()
{
    auto runtime = pexolin::Runtime::build();
    if (!runtime) {
        std::fprintf(stderr, "%s\n", runtime.error().c_str());
        return EXIT_FAILURE;
    }

    auto bridge = pexolin::Bridge::bind(pexolin::BridgeConfig::fromBuildSettings(), **runtime);
    if (!bridge) {
        // A headless bridge has nothing else to do, so the bind failure ends the process.
        std::fprintf(stderr, "%s\n", bridge.error().c_str());
        return EXIT_FAILURE;
    }
    (*bridge)->start();

    boost::asio::signal_set signals((*runtime)->io(), SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code, int) {
        (*bridge)->stop();
        (*runtime)->stop();
    });
    (*runtime)->join();
    return EXIT_SUCCESS;
}
