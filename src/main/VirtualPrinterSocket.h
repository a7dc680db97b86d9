#pragma once

#include "Failure.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace pexolin {

// The virtual printer's loopback TCP socket, one platform file each
// (VirtualPrinterSocketPosix.cpp | VirtualPrinterSocketWindows.cpp): only
// what one job after another needs. A socket is owned by whoever got it and
// ended with closeJobSocket; none is shared between threads.
using JobSocket = std::intptr_t;

// Listens on 127.0.0.1:port (0 picks a free port), and on nothing else: the
// program takes jobs from this machine only. Fails with the system's reason.
std::expected<JobSocket, Failure> listenOnLoopback(std::uint16_t port);

// The port the listener got.
std::uint16_t listeningPort(JobSocket listener);

// Waits for the next connection. None when the system failed to hand one
// over (after a short pause when it is out of resources, so the caller does
// not spin); the caller simply waits again.
std::optional<JobSocket> acceptJob(JobSocket listener);

enum class Received {
    Bytes,
    Closed, // the client closed: the job is complete
    Idle,   // nothing came for idleMilliseconds
    Failed, // the connection broke
};

// Receives what has come, at most buffer.size() bytes, into `count`.
Received receiveSome(JobSocket job, std::span<std::uint8_t> buffer, std::size_t& count, int idleMilliseconds);

void closeJobSocket(JobSocket socket);

// `seconds` as UTC calendar time.
std::tm utcTime(std::time_t seconds);

}
