/*
 * Carries jobs over Winsock, with SOCKET handles passed around as JobSocket integers. Opening the
 * listener also starts Winsock, so it must come before the other socket calls. An accepted
 * connection is then polled and read, one chunk a call, and failures while opening the listener
 * become readable text through the thread's last socket error.
 */
#include "VirtualPrinterSocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace pexolin {

namespace {

std::string lastSocketError()
{
    // Read first, since a later system call may replace it.
    int const code = WSAGetLastError();
    char text[256] {};
    DWORD const length = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    std::string reason(text, length);
    // System messages end in a full stop and line break, which would split the caller's line:
    // "Access is denied.\r\n" becomes "Access is denied".
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.'))
        reason.pop_back();
    // A code without a system text leaves length at 0, so the number is reported instead.
    return reason.empty() ? "Winsock error " + std::to_string(code) : reason;
}

SOCKET handle(JobSocket socket)
{
    return static_cast<SOCKET>(socket);
}

}

std::expected<JobSocket, Failure> listenOnLoopback(std::uint16_t port)
{
    WSADATA data;
    // WSAStartup returns its error directly; WSAGetLastError cannot be relied on until it has
    // succeeded.
    if (int const started = WSAStartup(MAKEWORD(2, 2), &data); started != 0)
        return std::unexpected(Failure("Winsock did not start (error " + std::to_string(started) + ")"));
    // Not inheritable: a program the printer might start keeps no socket of it.
    SOCKET const listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (listener == INVALID_SOCKET)
        return std::unexpected(Failure(lastSocketError()));
    // No other program may take the port while the printer holds it.
    BOOL const yes = TRUE;
    ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char const*>(&yes), sizeof yes);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
        // Taken before closesocket, which may set an error of its own.
        std::string reason = lastSocketError();
        ::closesocket(listener);
        return std::unexpected(Failure(std::move(reason)));
    }
    return static_cast<JobSocket>(listener);
}

std::uint16_t listeningPort(JobSocket listener)
{
    sockaddr_in address {};
    int length = sizeof address;
    ::getsockname(handle(listener), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

std::optional<JobSocket> acceptJob(JobSocket listener)
{
    SOCKET const client = ::accept(handle(listener), nullptr, nullptr);
    if (client != INVALID_SOCKET)
        return static_cast<JobSocket>(client);
    // A reset means the client left before it was accepted, so the next accept can follow at once.
    if (WSAGetLastError() != WSAECONNRESET)
        Sleep(100); // out of resources: do not spin
    return std::nullopt;
}

Received receiveSome(JobSocket job, std::span<std::uint8_t> buffer, std::size_t& count, int idleMilliseconds)
{
    WSAPOLLFD ready { handle(job), POLLRDNORM, 0 };
    int const polled = WSAPoll(&ready, 1, idleMilliseconds);
    if (polled == 0)
        return Received::Idle;
    if (polled < 0)
        return Received::Failed;
    // recv takes an int length: 65536 passes unchanged, while 3 GiB is cut to 2147483647 instead
    // of turning negative.
    int const wanted = static_cast<int>(std::min<std::size_t>(buffer.size(), INT32_MAX));
    int const n = ::recv(handle(job), reinterpret_cast<char*>(buffer.data()), wanted, 0);
    if (n == 0)
        return Received::Closed;
    if (n < 0)
        return Received::Failed;
    // Set only when bytes came; the other results leave the caller's count untouched.
    count = static_cast<std::size_t>(n);
    return Received::Bytes;
}

void closeJobSocket(JobSocket socket)
{
    ::closesocket(handle(socket));
}

std::tm utcTime(std::time_t seconds)
{
    std::tm utc {};
    // The Microsoft gmtime_s takes the result first, the reverse of gmtime_r.
    gmtime_s(&utc, &seconds);
    return utc;
}

}
