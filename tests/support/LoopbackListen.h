#pragma once

// Plain TCP on 127.0.0.1 (POSIX): a listening socket for stand-ins that must
// take a fixed port the program under test calls, and one raw exchange with a
// server, for requests no HTTP client would send.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace pexolin::test {

// The listening socket's descriptor, or -1 when the port cannot be had.
inline int listenOn(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` as it stands on a fresh connection to 127.0.0.1:`port` and
// returns every byte that comes back until the server closes, or until
// `timeout`, when `timedOut` (if given) is set. Empty when nothing connects.
inline std::string exchange(
    std::uint16_t port, std::string const& request, std::chrono::milliseconds timeout = std::chrono::seconds(5), bool* timedOut = nullptr)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        char chunk[4096];
        while (true) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd readable { fd, POLLIN, 0 };
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) {
                if (timedOut)
                    *timedOut = true;
                break;
            }
            auto n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            response.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return response;
}

}
