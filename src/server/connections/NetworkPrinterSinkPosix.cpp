// The socket layer of the network sink on POSIX sockets: the calls only.
// Linux specifics: TCP_CORK packs a ticket's small writes into full
// segments, and SIOCOUTQ counts what the printer has not acknowledged.
#include "NetworkSocket.h"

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

// poll() on one descriptor for at most `timeout`, repeated when interrupted
// for the time that is left; the number of ready descriptors.
std::expected<int, DeviceError> pollFor(pollfd& pfd, std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int const ready = ::poll(&pfd, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX)));
        if (ready >= 0)
            return ready;
        if (errno != EINTR)
            return std::unexpected(systemError(errno));
    }
}

class PosixSocket final : public NetworkSocket {
public:
    explicit PosixSocket(int fd)
        : m_fd(fd)
    {
    }

    ~PosixSocket() override
    {
        if (m_fd < 0)
            return;
        if (m_abortOnClose) {
            // Linger 0: close() resets the connection and drops the unsent bytes.
            linger const abort { 1, 0 };
            ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(m_fd);
    }

    PosixSocket(PosixSocket const&) = delete;
    PosixSocket& operator=(PosixSocket const&) = delete;

    int fd() const { return m_fd; }

    // A ticket is some forty small writes. Each still goes to the socket at
    // once, but the kernel packs them into full segments until flush() or
    // close instead of pushing each through the TCP stack on its own, which
    // costs more than building the ticket. A printer reads one byte stream
    // either way. (Best effort: without the option every write goes out alone.)
    // No delay otherwise: once uncorked, a last partial segment leaves at once.
    void cork()
    {
        int const on = 1;
        if (!m_noDelay)
            m_noDelay = ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        m_corked = true;
    }

    void abortOnClose() override { m_abortOnClose = true; }

    std::expected<void, DeviceError> setSendTimeout(std::chrono::milliseconds timeout) override
    {
        timeval tv {};
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        if (::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
            return std::unexpected(systemError(errno));
        return {};
    }

    std::expected<std::size_t, DeviceError> send(Bytes bytes) override
    {
        if (!m_corked)
            cork();
        for (;;) {
            // MSG_NOSIGNAL: a printer that closed the connection must fail this
            // write, not kill the whole process with SIGPIPE.
            ssize_t const n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n >= 0)
                return static_cast<std::size_t>(n);
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return std::unexpected(DeviceError::stalled(std::strerror(errno)));
            return std::unexpected(systemError(errno));
        }
    }

    void pushPartialSegment() override
    {
        // Not corked again until the next send: corked, a last segment that
        // waits for the printer's window to open would be held once more
        // (up to 200 ms) when it does.
        int const off = 0;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        m_corked = false;
    }

    std::expected<void, DeviceError> shutdownSending() override
    {
        if (::shutdown(m_fd, SHUT_WR) != 0)
            return std::unexpected(systemError(errno));
        return {};
    }

    std::expected<std::optional<std::uint64_t>, DeviceError> unacknowledged() override
    {
        // The bytes not yet sent plus those sent but not acknowledged.
        int queued = 0;
        if (::ioctl(m_fd, SIOCOUTQ, &queued) != 0)
            return std::unexpected(systemError(errno));
        return static_cast<std::uint64_t>(std::max(queued, 0));
    }

    std::expected<void, DeviceError> waitForBreak(std::chrono::milliseconds wait, bool orInput) override
    {
        // No events asked but input: poll wakes early only for an error or a hang-up.
        pollfd pfd { m_fd, static_cast<short>(orInput ? POLLIN : 0), 0 };
        auto const ready = pollFor(pfd, wait);
        if (!ready)
            return std::unexpected(ready.error());
        if (*ready == 0 || !(pfd.revents & (POLLERR | POLLHUP)))
            return {};
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0)
            return std::unexpected(systemError(error));
        return std::unexpected(DeviceError::io("the printer closed the connection"));
    }

    std::expected<bool, DeviceError> waitReadable(std::chrono::milliseconds timeout) override
    {
        pollfd pfd { m_fd, POLLIN, 0 };
        auto const ready = pollFor(pfd, timeout);
        if (!ready)
            return std::unexpected(ready.error());
        return *ready > 0;
    }

    std::expected<std::optional<std::size_t>, DeviceError> receive(std::span<std::uint8_t> buffer) override
    {
        ssize_t const n = ::recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            return std::nullopt;
        if (n < 0)
            return std::unexpected(systemError(errno));
        return static_cast<std::size_t>(n);
    }

private:
    int m_fd;
    bool m_abortOnClose { false };
    bool m_corked { false };
    bool m_noDelay { false };
};

// A blocking connect bounded by `timeout`: a non-blocking connect waited on with poll().
std::expected<void, DeviceError> connectWithin(int fd, sockaddr const* address, socklen_t length, std::chrono::milliseconds timeout)
{
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected(systemError(errno));
    if (::connect(fd, address, length) != 0) {
        if (errno != EINPROGRESS)
            return std::unexpected(systemError(errno));
        pollfd pfd { fd, POLLOUT, 0 };
        auto const ready = pollFor(pfd, timeout);
        if (!ready)
            return std::unexpected(ready.error());
        if (*ready == 0)
            return std::unexpected(systemError(ETIMEDOUT));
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

std::expected<std::vector<SocketAddress>, DeviceError> NetworkSocket::resolve(std::string const& host, std::uint16_t port, Lookup lookup)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | (lookup == Lookup::LiteralsOnly ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    std::string const service = std::to_string(port);
    if (int const status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); status != 0) {
        if (status == EAI_SYSTEM)
            return std::unexpected(systemError(errno));
        return std::unexpected(DeviceError::io(::gai_strerror(status)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> const owned(found, &::freeaddrinfo);
    std::vector<SocketAddress> addresses;
    for (addrinfo const* candidate = found; candidate; candidate = candidate->ai_next)
        addresses.push_back(SocketAddress::copyOf(candidate->ai_addr, candidate->ai_addrlen));
    if (addresses.empty())
        return std::unexpected(systemError(EADDRNOTAVAIL));
    return addresses;
}

std::expected<std::unique_ptr<NetworkSocket>, DeviceError> NetworkSocket::connect(
    SocketAddress const& address, std::optional<std::chrono::milliseconds> timeout)
{
    auto const* target = reinterpret_cast<sockaddr const*>(address.bytes.data());
    auto const length = static_cast<socklen_t>(address.length);
    // Owned from the start, so every early return closes the descriptor.
    auto socket = std::make_unique<PosixSocket>(::socket(target->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (socket->fd() < 0)
        return std::unexpected(systemError(errno));
    if (timeout) {
        if (auto connected = connectWithin(socket->fd(), target, length, *timeout); !connected)
            return std::unexpected(connected.error());
    } else {
        int result;
        do
            result = ::connect(socket->fd(), target, length);
        while (result != 0 && errno == EINTR);
        if (result != 0)
            return std::unexpected(systemError(errno));
    }
    socket->cork();
    return socket;
}

}
