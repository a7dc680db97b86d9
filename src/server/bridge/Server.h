#pragma once

#include "BridgeConfig.h"
#include "Runtime.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace pexolin {

// The print bridge's HTTP server. Built once from a BridgeConfig, it binds its
// listener up front so that a bind failure is known before anything is served.
// The Runtime must outlive the Bridge and every connection it accepted: stop
// and join the runtime before destroying it.
class Bridge {
public:
    // Binds address:port. Fails with "error binding to ADDR:PORT: " followed by
    // the operating system's text.
    static std::expected<std::shared_ptr<Bridge>, std::string> bind(BridgeConfig config, Runtime& runtime);

    ~Bridge();

    // The bound port (the ephemeral one when the config asked for port 0).
    std::uint16_t port() const;
    BridgeConfig const& config() const;

    // Starts accepting on the runtime's io_context. Returns at once.
    void start();
    // Closes the listener; connections in progress finish their current
    // request, answering it with "Connection: close". Destruction stops too;
    // the connections keep what they need, so jobs in flight end normally.
    void stop();

private:
    struct State;
    explicit Bridge(std::shared_ptr<State>);
    std::shared_ptr<State> m_state;
};

}
