/*
 * Carries jobs over blocking POSIX sockets, with descriptors passed around as JobSocket integers.
 * The listener is bound first; an accepted connection is then read through poll and recv, one
 * chunk a call, until the client closes, falls silent or fails.
 */
#include "VirtualPrinterSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pexolin {

std::expected<JobSocket, Failure> listenOnLoopback(std::uint16_t port)
{
    int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return std::unexpected(Failure(std::strerror(errno)));
    // Lets a restart bind while connections of an earlier run linger in TIME_WAIT.
    int const yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
        // Copied before close, which may overwrite errno.
        std::string reason = std::strerror(errno);
        ::close(listener);
        return std::unexpected(Failure(std::move(reason)));
    }
    return listener;
}

std::uint16_t listeningPort(JobSocket listener)
{
    // With port 0 the system chooses at bind, so only the socket knows the number.
    sockaddr_in address {};
    socklen_t length = sizeof address;
    ::getsockname(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

std::optional<JobSocket> acceptJob(JobSocket listener)
{
    int const client = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0)
        return client;
    // After a signal or a client that left early, the next accept can follow at once.
    if (errno != EINTR && errno != ECONNABORTED)
        ::poll(nullptr, 0, 100); // out of descriptors: do not spin
    return std::nullopt;
}

Received receiveSome(JobSocket job, std::span<std::uint8_t> buffer, std::size_t& count, int idleMilliseconds)
{
    int const fd = static_cast<int>(job);
    while (true) {
        pollfd ready { fd, POLLIN, 0 };
        int const polled = ::poll(&ready, 1, idleMilliseconds);
        if (polled == 0)
            return Received::Idle;
        if (polled < 0) {
            // A signal restarts the whole wait: interrupted 20 s into 30 s, poll waits another 30
            // s.
            if (errno == EINTR)
                continue;
            return Received::Failed;
        }
        ssize_t const n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // Zero means an orderly close only while the buffer is not empty; an empty one would also
        // give zero.
        if (n == 0)
            return Received::Closed;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Received::Failed;
        }
        count = static_cast<std::size_t>(n);
        return Received::Bytes;
    }
}

void closeJobSocket(JobSocket socket)
{
    ::close(static_cast<int>(socket));
}

std::tm utcTime(std::time_t seconds)
{
    std::tm utc {};
    gmtime_r(&seconds, &utc);
    return utc;
}

}
