#include "NetworkPrinterSink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace pexolin {

namespace {

DeviceError systemError(int error)
{
    return DeviceError::io(std::strerror(error));
}

// Closes the descriptor on every early return of open().
class SocketGuard {
public:
    explicit SocketGuard(int fd)
        : m_fd(fd)
    {
    }
    ~SocketGuard()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SocketGuard(SocketGuard const&) = delete;
    SocketGuard& operator=(SocketGuard const&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

std::expected<void, DeviceError> setSendTimeout(int fd, std::chrono::milliseconds timeout)
{
    timeval tv {};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return std::unexpected(systemError(errno));
    return {};
}

std::expected<std::unique_ptr<NetworkPrinterSink>, DeviceError> noSink(DeviceError error)
{
    return std::unexpected(std::move(error));
}

// A blocking connect bounded by `timeout`: a non-blocking connect waited on with poll().
std::expected<void, DeviceError> connectWithin(int fd, sockaddr const* address, socklen_t length, std::chrono::milliseconds timeout)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected(systemError(errno));
    if (::connect(fd, address, length) != 0) {
        if (errno != EINPROGRESS)
            return std::unexpected(systemError(errno));
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd pfd { fd, POLLOUT, 0 };
            int ready = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                return std::unexpected(systemError(errno));
            if (ready == 0)
                return std::unexpected(systemError(ETIMEDOUT));
            break;
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            return std::unexpected(systemError(errno));
        if (error != 0)
            return std::unexpected(systemError(error));
    }
    if (::fcntl(fd, F_SETFL, flags) != 0)
        return std::unexpected(systemError(errno));
    return {};
}

}

NetworkPrinterSink::NetworkPrinterSink(std::string host, std::uint16_t port, std::chrono::milliseconds writeTimeout, NativeSocket socket)
    : m_host(std::move(host))
    , m_writeTimeout(writeTimeout)
    , m_socket(socket)
    , m_port(port)
{
    // A ticket is some forty small writes. Each still goes to the socket at
    // once, but the kernel packs them into full segments until flush() or
    // close instead of pushing each through the TCP stack on its own, which
    // costs more than building the ticket. A printer reads one byte stream
    // either way. (Best effort: without the option every write goes out alone.)
    int const on = 1;
    ::setsockopt(static_cast<int>(m_socket), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

NetworkPrinterSink::~NetworkPrinterSink()
{
    if (m_socket < 0)
        return;
    if (m_abortOnClose) {
        // Linger 0: close() resets the connection and drops the unsent bytes.
        linger const abort { 1, 0 };
        ::setsockopt(static_cast<int>(m_socket), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(static_cast<int>(m_socket));
}

std::expected<std::unique_ptr<NetworkPrinterSink>, DeviceError> NetworkPrinterSink::open(
    std::string const& host, std::uint16_t port, std::optional<std::chrono::milliseconds> connectTimeout)
{
    if (connectTimeout) {
        // Only a literal is accepted here: a name lookup has no time limit of
        // its own and would defeat the caller's bound.
        sockaddr_storage address {};
        socklen_t length = 0;
        if (auto* v4 = reinterpret_cast<sockaddr_in*>(&address); ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            length = sizeof(sockaddr_in);
        } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&address); ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            length = sizeof(sockaddr_in6);
        } else {
            return noSink(DeviceError::io("invalid IP address syntax"));
        }
        SocketGuard fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
        if (fd.get() < 0)
            return noSink(systemError(errno));
        if (auto connected = connectWithin(fd.get(), reinterpret_cast<sockaddr const*>(&address), length, *connectTimeout); !connected)
            return noSink(connected.error());
        return std::unique_ptr<NetworkPrinterSink>(new NetworkPrinterSink(host, port, *connectTimeout, fd.release()));
    }

    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string const service = std::to_string(port);
    if (int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); status != 0) {
        if (status == EAI_SYSTEM)
            return noSink(systemError(errno));
        return noSink(DeviceError::io(::gai_strerror(status)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    int lastError = EADDRNOTAVAIL;
    for (addrinfo* candidate = addresses.get(); candidate; candidate = candidate->ai_next) {
        SocketGuard fd(::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, candidate->ai_protocol));
        if (fd.get() < 0) {
            lastError = errno;
            continue;
        }
        int result;
        do
            result = ::connect(fd.get(), candidate->ai_addr, candidate->ai_addrlen);
        while (result != 0 && errno == EINTR);
        if (result != 0) {
            lastError = errno;
            continue;
        }
        return std::unique_ptr<NetworkPrinterSink>(new NetworkPrinterSink(host, port, defaultWriteTimeout, fd.release()));
    }
    return noSink(systemError(lastError));
}

std::expected<void, DeviceError> NetworkPrinterSink::write(Bytes bytes)
{
    // Set again before every write: the bound is per stalled send, and the
    // option may have been changed since (nothing else owns the socket, but
    // this keeps the guarantee local to the write).
    if (auto set = setSendTimeout(static_cast<int>(m_socket), m_writeTimeout); !set)
        return set;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL: a printer that closed the connection must fail this
        // write, not kill the whole process with SIGPIPE.
        ssize_t n = ::send(static_cast<int>(m_socket), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_abortOnClose = true;
            // The send time-out ran out: the printer's buffer stayed full.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return std::unexpected(DeviceError::stalled(notTakenMessage()));
            return std::unexpected(systemError(errno));
        }
        sent += static_cast<std::size_t>(n);
        m_written += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::expected<void, DeviceError> NetworkPrinterSink::flush()
{
    int const fd = static_cast<int>(m_socket);
    // Every byte is already in the socket; this lets the last, partly filled
    // segment leave now. Closing the socket does the same for callers that
    // never flush (the drawer pulse).
    int const off = 0;
    int const on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);

    // SIOCOUTQ counts the bytes not yet sent plus those sent but not
    // acknowledged. A printer that reads slowly keeps it shrinking; one that
    // stopped keeps it still, and only that gives up after the write time-out.
    auto stallDeadline = std::chrono::steady_clock::now() + m_writeTimeout;
    int lastQueued = -1;
    auto slice = std::chrono::milliseconds(1);
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0) {
            m_abortOnClose = true;
            return std::unexpected(systemError(errno));
        }
        if (queued == 0)
            return {};
        auto const now = std::chrono::steady_clock::now();
        if (lastQueued < 0 || queued < lastQueued)
            stallDeadline = now + m_writeTimeout;
        else if (now >= stallDeadline) {
            m_abortOnClose = true;
            return std::unexpected(DeviceError::stalled(notTakenMessage()));
        }
        lastQueued = queued;
        // No events asked: poll wakes early only for an error or a hang-up,
        // which ends the wait with the system's text.
        pollfd pfd { fd, 0, 0 };
        auto const wait = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(stallDeadline - now));
        int const ready = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
        if (ready > 0 && (pfd.revents & (POLLERR | POLLHUP))) {
            m_abortOnClose = true;
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0)
                return std::unexpected(systemError(error));
            return std::unexpected(DeviceError::io("the printer closed the connection"));
        }
        slice = std::min(slice * 2, std::chrono::milliseconds(50));
    }
}

std::expected<std::size_t, DeviceError> NetworkPrinterSink::read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd { static_cast<int>(m_socket), POLLIN, 0 };
        int const ready = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return std::unexpected(systemError(errno));
        if (ready == 0)
            return 0;
        ssize_t const n = ::recv(static_cast<int>(m_socket), buffer.data(), buffer.size(), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return std::unexpected(systemError(errno));
        if (n == 0)
            return std::unexpected(DeviceError::io("the printer closed the connection"));
        return static_cast<std::size_t>(n);
    }
}

}
