// The network sink on Winsock: the same contract as on POSIX, with the
// differences of the API kept here (SOCKET handles, WSAGetLastError, no
// SIGPIPE to guard against, no TCP_CORK, acknowledgements read through
// SIO_TCP_INFO).
#include "NetworkPrinterSink.h"

#include "WindowsText.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

namespace pexolin {

namespace {

DeviceError systemError(int error)
{
    return DeviceError::io(systemErrorText(static_cast<std::uint32_t>(error)));
}

std::expected<std::unique_ptr<NetworkPrinterSink>, DeviceError> noSink(DeviceError error)
{
    return std::unexpected(std::move(error));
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

// Closes the socket on every early return of open().
class SocketGuard {
public:
    explicit SocketGuard(SOCKET socket)
        : m_socket(socket)
    {
    }
    ~SocketGuard()
    {
        if (m_socket != INVALID_SOCKET)
            ::closesocket(m_socket);
    }
    SocketGuard(SocketGuard const&) = delete;
    SocketGuard& operator=(SocketGuard const&) = delete;
    SOCKET get() const { return m_socket; }
    SOCKET release() { return std::exchange(m_socket, INVALID_SOCKET); }

private:
    SOCKET m_socket;
};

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

}

NetworkPrinterSink::NetworkPrinterSink(std::string host, std::uint16_t port, std::chrono::milliseconds writeTimeout, NativeSocket socket)
    : m_host(std::move(host))
    , m_writeTimeout(writeTimeout)
    , m_socket(socket)
    , m_port(port)
{
}

NetworkPrinterSink::~NetworkPrinterSink()
{
    if (m_socket == -1)
        return;
    if (m_abortOnClose) {
        // Linger 0: closesocket() resets the connection and drops the unsent bytes.
        linger const abort { 1, 0 };
        ::setsockopt(static_cast<SOCKET>(m_socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<char const*>(&abort), sizeof abort);
    }
    ::closesocket(static_cast<SOCKET>(m_socket));
}

std::expected<std::unique_ptr<NetworkPrinterSink>, DeviceError> NetworkPrinterSink::open(
    std::string const& host, std::uint16_t port, std::optional<std::chrono::milliseconds> connectTimeout)
{
    if (auto failed = ensureWinsockStarted())
        return noSink(std::move(*failed));

    if (connectTimeout) {
        // Only a literal is accepted here: a name lookup has no time limit of
        // its own and would defeat the caller's bound.
        sockaddr_storage address {};
        int length = 0;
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
        SocketGuard socket(::WSASocketW(address.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
        if (socket.get() == INVALID_SOCKET)
            return noSink(systemError(WSAGetLastError()));
        if (auto connected = connectWithin(socket.get(), reinterpret_cast<sockaddr const*>(&address), length, *connectTimeout); !connected)
            return noSink(connected.error());
        return std::unique_ptr<NetworkPrinterSink>(
            new NetworkPrinterSink(host, port, *connectTimeout, static_cast<NativeSocket>(socket.release())));
    }

    addrinfoW hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfoW* found = nullptr;
    std::wstring const service = std::to_wstring(port);
    if (int status = ::GetAddrInfoW(toWide(host).c_str(), service.c_str(), &hints, &found); status != 0)
        return noSink(systemError(status));
    std::unique_ptr<addrinfoW, decltype(&::FreeAddrInfoW)> addresses(found, &::FreeAddrInfoW);

    int lastError = WSAEADDRNOTAVAIL;
    for (addrinfoW* candidate = addresses.get(); candidate; candidate = candidate->ai_next) {
        SocketGuard socket(
            ::WSASocketW(candidate->ai_family, candidate->ai_socktype, candidate->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
        if (socket.get() == INVALID_SOCKET) {
            lastError = WSAGetLastError();
            continue;
        }
        if (::connect(socket.get(), candidate->ai_addr, static_cast<int>(candidate->ai_addrlen)) != 0) {
            lastError = WSAGetLastError();
            continue;
        }
        return std::unique_ptr<NetworkPrinterSink>(
            new NetworkPrinterSink(host, port, defaultWriteTimeout, static_cast<NativeSocket>(socket.release())));
    }
    return noSink(systemError(lastError));
}

std::expected<void, DeviceError> NetworkPrinterSink::write(Bytes bytes)
{
    auto const socket = static_cast<SOCKET>(m_socket);
    // The bound is per stalled send, set again before every write.
    DWORD const timeoutMs = static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(m_writeTimeout.count(), 1));
    if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char const*>(&timeoutMs), sizeof timeoutMs) != 0)
        return std::unexpected(systemError(WSAGetLastError()));
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        int const chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 30));
        int const n = ::send(socket, reinterpret_cast<char const*>(bytes.data() + sent), chunk, 0);
        if (n == SOCKET_ERROR) {
            int const error = WSAGetLastError();
            m_abortOnClose = true;
            // The send time-out ran out: the printer's buffer stayed full.
            if (error == WSAETIMEDOUT)
                return std::unexpected(DeviceError::stalled(notTakenMessage()));
            return std::unexpected(systemError(error));
        }
        sent += static_cast<std::size_t>(n);
        m_written += static_cast<std::uint64_t>(n);
    }
    return {};
}

// Winsock has no TCP_CORK: every write already leaves at once, so there is
// no partial segment to push out, only the acknowledgements to wait for.
std::expected<void, DeviceError> NetworkPrinterSink::flush()
{
    auto const socket = static_cast<SOCKET>(m_socket);
    auto stallDeadline = std::chrono::steady_clock::now() + m_writeTimeout;
    std::optional<ULONG64> lastLeft;
    auto slice = std::chrono::milliseconds(1);
    for (;;) {
        DWORD version = 0;
        TcpInfoV0 info {};
        DWORD returned = 0;
        // Where the query is missing (Windows before 10 1703, Wine), bytes
        // handed to the system count as taken, as they did before.
        if (::WSAIoctl(socket, sioTcpInfo, &version, sizeof version, &info, sizeof info, &returned, nullptr, nullptr) != 0)
            return {};
        if (info.State == tcpStateClosed) {
            m_abortOnClose = true;
            return std::unexpected(DeviceError::io("the printer closed the connection"));
        }
        // Not yet sent (what was written beyond what left) plus sent and not acknowledged.
        ULONG64 const unsent = m_written > info.BytesOut ? m_written - info.BytesOut : 0;
        ULONG64 const left = unsent + info.BytesInFlight;
        if (left == 0)
            return {};
        auto const now = std::chrono::steady_clock::now();
        if (!lastLeft || left < *lastLeft)
            stallDeadline = now + m_writeTimeout;
        else if (now >= stallDeadline) {
            m_abortOnClose = true;
            return std::unexpected(DeviceError::stalled(notTakenMessage()));
        }
        lastLeft = left;
        std::this_thread::sleep_for(std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(stallDeadline - now)));
        slice = std::min(slice * 2, std::chrono::milliseconds(50));
    }
}

std::expected<std::size_t, DeviceError> NetworkPrinterSink::read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout)
{
    auto const socket = static_cast<SOCKET>(m_socket);
    WSAPOLLFD pfd { socket, POLLRDNORM, 0 };
    int const ready = ::WSAPoll(&pfd, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0)));
    if (ready == SOCKET_ERROR)
        return std::unexpected(systemError(WSAGetLastError()));
    if (ready == 0)
        return 0;
    int const n = ::recv(socket, reinterpret_cast<char*>(buffer.data()), static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30)), 0);
    if (n == SOCKET_ERROR)
        return std::unexpected(systemError(WSAGetLastError()));
    if (n == 0)
        return std::unexpected(DeviceError::io("the printer closed the connection"));
    return static_cast<std::size_t>(n);
}

}
