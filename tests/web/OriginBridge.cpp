// A bridge for browser tests whose allowed origins are its arguments: it binds
// 127.0.0.1 on an ephemeral port, writes the port on a line of its own and
// serves until its standard input closes (the test ends, however it ends).
// Printers are reached on loopback only, as in every test.

#include "TestBridge.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    try {
        auto config = pexolin::test::testConfig();
        config.allowedOrigins.assign(argv + 1, argv + argc);
        pexolin::test::TestBridge bridge(std::move(config));
        std::printf("%u\n", static_cast<unsigned>(bridge.port()));
        std::fflush(stdout);
        while (std::getchar() != EOF) { }
    } catch (std::exception const& error) {
        std::fprintf(stderr, "origin-bridge: %s\n", error.what());
        return 1;
    }
    return 0;
}
