#pragma once

#include "BridgeConfig.h"
#include "Failure.h"
#include "Runtime.h"

#include <cstdint>
#include <expected>
#include <functional>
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
    static std::expected<std::shared_ptr<Bridge>, Failure> bind(BridgeConfig config, Runtime& runtime);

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

// The bridge beside a window: binds and starts it on one of the runtime's
// threads, detached, so nothing waits for it and nothing orders its bind
// against the window. It then serves until the process ends. When the port
// cannot be bound only this task ends, and `cannotBind` gets the reason: the
// window runs on, the administration application works without printing.
void startBridgeBesideWindow(Runtime& runtime, std::function<void(std::string const& reason)> cannotBind);

}
