#pragma once

// A CUPS scheduler of the test's own: cupsd started with its configuration,
// spool, logs and socket in a fresh temporary directory, never the system's.
// While it runs, CUPS_SERVER points this process (and the programs it starts)
// at its socket. Queues print to loopback fake printers through CUPS' socket
// backend: a raw queue on a file: device would accept jobs and write nothing.
// One instance per process at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace pexolin::test {

class PrivateCupsd {
public:
    // Starts cupsd and waits (bounded) until its socket answers.
    static std::expected<std::unique_ptr<PrivateCupsd>, std::string> start();

    // Stops cupsd by its pid and removes the directory.
    ~PrivateCupsd();
    PrivateCupsd(PrivateCupsd const&) = delete;
    PrivateCupsd& operator=(PrivateCupsd const&) = delete;

    std::string const& socketPath() const { return m_socket; }

    // A device URI for a raw TCP printer on 127.0.0.1; SNMP probing is off
    // because it would add seconds to every job.
    static std::string socketDevice(std::uint16_t port);

    // Adds an enabled queue that accepts jobs. With a make and model the queue
    // gets a pass-through PPD that reports it; without one CUPS reports its
    // own "Local Raw Printer".
    std::expected<void, std::string> addQueue(
        std::string const& name, std::string const& deviceUri, std::optional<std::string> const& makeAndModel = std::nullopt);
    std::expected<void, std::string> removeQueue(std::string const& name);
    // A queue that does not accept jobs refuses new ones at creation.
    std::expected<void, std::string> setAccepting(std::string const& name, bool accepting);

    // Jobs the queue has received, finished or not.
    std::size_t jobCount(std::string const& queue) const;
    // The title of the queue's newest job, if any.
    std::optional<std::string> lastJobTitle(std::string const& queue) const;

private:
    PrivateCupsd() = default;
    std::expected<void, std::string> run(std::string const& program, std::initializer_list<std::string> arguments) const;

    std::string m_root;
    std::string m_socket;
    pid_t m_pid { -1 };
};

}
