#pragma once

// The window benchmarks' stand-in for the administration application: one
// request at a time from the loopback listener the benchmark made.

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <optional>
#include <string>

namespace pexolin::bench {

struct StandInRequest {
    // The connection, for the caller to answer and close, or to hold.
    int client { -1 };
    // The request's first bytes (its request line and headers, as far as
    // they came in one read within a second); empty when none came.
    std::string head;
};

// Waits up to `waitMs` for a connection on `listener` and reads the start of
// its request. Nothing when no connection came in time.
inline std::optional<StandInRequest> acceptRequest(int listener, int waitMs)
{
    pollfd waiting { listener, POLLIN, 0 };
    if (::poll(&waiting, 1, waitMs) <= 0)
        return std::nullopt;
    int const client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        return std::nullopt;
    timeval timeout { 1, 0 };
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[2048];
    auto const n = ::recv(client, buffer, sizeof buffer, 0);
    return StandInRequest { client, n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string() };
}

}
