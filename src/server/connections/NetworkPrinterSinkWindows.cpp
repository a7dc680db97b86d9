// The socket layer of the network sink on Winsock: the calls only, with the
// differences of the API kept here (SOCKET handles, WSAGetLastError, no
// SIGPIPE to guard against, no TCP_CORK, acknowledgements read through
// SIO_TCP_INFO).
#include "NetworkSocket.h"

#include "WindowsText.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace pexolin {

namespace {

DeviceError systemError(int error)
{
    return DeviceError::io(systemErrorText(static_cast<std::uint32_t>(error)));
}

// TCP_INFO_v0 of SIO_TCP_INFO (Windows 10 1703 and later). The SDK headers
// declare both only for NTDDI_WIN10_RS2 and later, above the version this
// program builds for, since it must run without them too.
struct TcpInfoV0 {
    int State;
    ULONG Mss;
    ULONG64 ConnectionTimeMs;
    BOOLEAN TimestampsEnabled;
    ULONG RttUs;
    ULONG MinRttUs;
    ULONG BytesInFlight;
    ULONG Cwnd;
    ULONG SndWnd;
    ULONG RcvWnd;
    ULONG RcvBuf;
    ULONG64 BytesOut;
    ULONG64 BytesIn;
    ULONG BytesReordered;
    ULONG BytesRetrans;
    ULONG FastRetrans;
    ULONG DupAcksIn;
    ULONG TimeoutEpisodes;
    UCHAR SynRetrans;
};
constexpr DWORD sioTcpInfo = _WSAIORW(IOC_VENDOR, 39);
constexpr int tcpStateClosed = 0;

// Winsock counts its users; the process keeps it started for its lifetime.
std::optional<DeviceError> ensureWinsockStarted()
{
    static int const status = [] {
        WSADATA data {};
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (status != 0)
        return systemError(status);
    return std::nullopt;
}

std::expected<void, DeviceError> setBlocking(SOCKET socket, bool blocking)
{
    u_long nonBlocking = blocking ? 0 : 1;
    if (::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0)
        return std::unexpected(systemError(WSAGetLastError()));
    return {};
}

// A blocking connect bounded by `timeout`: a non-blocking connect waited on with WSAPoll().
std::expected<void, DeviceError> connectWithin(SOCKET socket, sockaddr const* address, int length, std::chrono::milliseconds timeout)
{
    if (auto set = setBlocking(socket, false); !set)
        return set;
    if (::connect(socket, address, length) != 0) {
        if (int const error = WSAGetLastError(); error != WSAEWOULDBLOCK)
            return std::unexpected(systemError(error));
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            WSAPOLLFD pfd { socket, POLLWRNORM, 0 };
            int const ready = ::WSAPoll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
            if (ready < 0)
                return std::unexpected(systemError(WSAGetLastError()));
            if (ready == 0)
                return std::unexpected(systemError(WSAETIMEDOUT));
            break;
        }
        int error = 0;
        int size = sizeof error;
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
            return std::unexpected(systemError(WSAGetLastError()));
        if (error != 0)
            return std::unexpected(systemError(error));
    }
    return setBlocking(socket, true);
}

class WinsockSocket final : public NetworkSocket {
public:
    explicit WinsockSocket(SOCKET socket)
        : m_socket(socket)
    {
    }

    ~WinsockSocket() override
    {
        if (m_socket == INVALID_SOCKET)
            return;
        if (m_abortOnClose) {
            // Linger 0: closesocket() resets the connection and drops the unsent bytes.
            linger const abort { 1, 0 };
            ::setsockopt(m_socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<char const*>(&abort), sizeof abort);
        }
        ::closesocket(m_socket);
    }

    WinsockSocket(WinsockSocket const&) = delete;
    WinsockSocket& operator=(WinsockSocket const&) = delete;

    SOCKET get() const { return m_socket; }

    void abortOnClose() override { m_abortOnClose = true; }

    std::expected<void, DeviceError> setSendTimeout(std::chrono::milliseconds timeout) override
    {
        DWORD const timeoutMs = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, MAXDWORD));
        if (::setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char const*>(&timeoutMs), sizeof timeoutMs) != 0)
            return std::unexpected(systemError(WSAGetLastError()));
        return {};
    }

    std::expected<std::size_t, DeviceError> send(Bytes bytes) override
    {
        int const chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
        int const n = ::send(m_socket, reinterpret_cast<char const*>(bytes.data()), chunk, 0);
        if (n == SOCKET_ERROR) {
            int const error = WSAGetLastError();
            if (error == WSAETIMEDOUT)
                return std::unexpected(DeviceError::stalled(systemErrorText(static_cast<std::uint32_t>(error))));
            return std::unexpected(systemError(error));
        }
        m_written += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }

    // Winsock has no TCP_CORK: every write already leaves at once.
    void pushPartialSegment() override { }

    std::expected<void, DeviceError> shutdownSending() override
    {
        if (::shutdown(m_socket, SD_SEND) != 0)
            return std::unexpected(systemError(WSAGetLastError()));
        return {};
    }

    std::expected<std::optional<std::uint64_t>, DeviceError> unacknowledged() override
    {
        DWORD version = 0;
        TcpInfoV0 info {};
        DWORD returned = 0;
        if (::WSAIoctl(m_socket, sioTcpInfo, &version, sizeof version, &info, sizeof info, &returned, nullptr, nullptr) != 0) {
            int const error = WSAGetLastError();
            // Missing before Windows 10 1703 and on Wine: the system cannot
            // tell. Any other failure, or one after the query has worked on
            // this socket, says the connection is in trouble.
            if (!m_tcpInfoWorked && (error == WSAEOPNOTSUPP || error == WSAEINVAL))
                return std::nullopt;
            return std::unexpected(systemError(error));
        }
        m_tcpInfoWorked = true;
        if (info.State == tcpStateClosed)
            return std::unexpected(DeviceError::io("the printer closed the connection"));
        // Not yet sent (what was written beyond what left) plus sent and not acknowledged.
        ULONG64 const unsent = m_written > info.BytesOut ? m_written - info.BytesOut : 0;
        return static_cast<std::uint64_t>(unsent + info.BytesInFlight);
    }

    // Winsock's poll tells no break apart from readiness here; the
    // connection's state is read through SIO_TCP_INFO instead.
    std::expected<void, DeviceError> waitForBreak(std::chrono::milliseconds wait, bool orInput) override
    {
        if (!orInput) {
            std::this_thread::sleep_for(wait);
            return {};
        }
        WSAPOLLFD pfd { m_socket, POLLRDNORM, 0 };
        if (::WSAPoll(&pfd, 1, static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, INT_MAX))) == SOCKET_ERROR)
            return std::unexpected(systemError(WSAGetLastError()));
        return {};
    }

    std::expected<bool, DeviceError> waitReadable(std::chrono::milliseconds timeout) override
    {
        WSAPOLLFD pfd { m_socket, POLLRDNORM, 0 };
        int const ready = ::WSAPoll(&pfd, 1, static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX)));
        if (ready == SOCKET_ERROR)
            return std::unexpected(systemError(WSAGetLastError()));
        return ready > 0;
    }

    std::expected<std::optional<std::size_t>, DeviceError> receive(std::span<std::uint8_t> buffer) override
    {
        int const n = ::recv(
            m_socket, reinterpret_cast<char*>(buffer.data()), static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30)), 0);
        if (n == SOCKET_ERROR)
            return std::unexpected(systemError(WSAGetLastError()));
        return static_cast<std::size_t>(n);
    }

private:
    SOCKET m_socket;
    bool m_abortOnClose { false };
    // Bytes handed to the system so far (acknowledgements are counted against it).
    std::uint64_t m_written { 0 };
    bool m_tcpInfoWorked { false };
};

}

std::expected<std::vector<SocketAddress>, DeviceError> NetworkSocket::resolve(std::string const& host, std::uint16_t port, Lookup lookup)
{
    if (auto failed = ensureWinsockStarted())
        return std::unexpected(std::move(*failed));
    addrinfoW hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | (lookup == Lookup::LiteralsOnly ? AI_NUMERICHOST : 0);
    addrinfoW* found = nullptr;
    std::wstring const service = std::to_wstring(port);
    if (int const status = ::GetAddrInfoW(toWide(host).c_str(), service.c_str(), &hints, &found); status != 0)
        return std::unexpected(systemError(status));
    std::unique_ptr<addrinfoW, decltype(&::FreeAddrInfoW)> const owned(found, &::FreeAddrInfoW);
    std::vector<SocketAddress> addresses;
    for (addrinfoW const* candidate = found; candidate; candidate = candidate->ai_next)
        addresses.push_back(SocketAddress::copyOf(candidate->ai_addr, candidate->ai_addrlen));
    if (addresses.empty())
        return std::unexpected(systemError(WSAEADDRNOTAVAIL));
    return addresses;
}

std::expected<std::unique_ptr<NetworkSocket>, DeviceError> NetworkSocket::connect(
    SocketAddress const& address, std::optional<std::chrono::milliseconds> timeout)
{
    if (auto failed = ensureWinsockStarted())
        return std::unexpected(std::move(*failed));
    auto const* target = reinterpret_cast<sockaddr const*>(address.bytes.data());
    auto const length = static_cast<int>(address.length);
    // Owned from the start, so every early return closes the socket.
    auto socket = std::make_unique<WinsockSocket>(
        ::WSASocketW(target->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
    if (socket->get() == INVALID_SOCKET)
        return std::unexpected(systemError(WSAGetLastError()));
    if (timeout) {
        if (auto connected = connectWithin(socket->get(), target, length, *timeout); !connected)
            return std::unexpected(connected.error());
    } else if (::connect(socket->get(), target, length) != 0) {
        return std::unexpected(systemError(WSAGetLastError()));
    }
    return socket;
}

}
