#pragma once

// The socket layer beneath NetworkPrinterSink: the calls one TCP connection
// to a printer makes of the system, nothing more. NetworkPrinterSinkPosix.cpp
// implements it on POSIX sockets, NetworkPrinterSinkWindows.cpp on Winsock;
// the loops, time-outs and messages are NetworkPrinterSink.cpp's. Every error
// carries the system's own text.

#include "DeviceError.h"
#include "PrinterSink.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pexolin {

// A socket address as the system lays it out (a sockaddr_in or sockaddr_in6).
struct SocketAddress {
    std::array<std::byte, 128> bytes {};
    std::size_t length {};

    static SocketAddress copyOf(void const* address, std::size_t length)
    {
        SocketAddress copy;
        copy.length = std::min(length, copy.bytes.size());
        std::memcpy(copy.bytes.data(), address, copy.length);
        return copy;
    }
};

// One connected socket, owned exclusively; destruction closes it.
class NetworkSocket {
public:
    virtual ~NetworkSocket() = default;

    enum class Lookup {
        // Any name the system resolves, IP literals included.
        Names,
        // IP literals only: nothing is looked up, so nothing waits on a name server.
        LiteralsOnly,
    };
    // Every address the system gives for `host`, in its order; never empty
    // on success. Fails with the resolver's own text.
    static std::expected<std::vector<SocketAddress>, DeviceError> resolve(std::string const& host, std::uint16_t port, Lookup lookup);
    // A TCP connection to `address`. Without a time-out the system's own
    // connect time-out applies; with one, the attempt gives up after it.
    static std::expected<std::unique_ptr<NetworkSocket>, DeviceError> connect(
        SocketAddress const& address, std::optional<std::chrono::milliseconds> timeout);

    // Makes the destruction reset the connection (linger 0), dropping what is
    // still queued, instead of closing it.
    virtual void abortOnClose() = 0;

    // Bounds each following send: a send that can hand over nothing for this
    // long fails with a Stalled error (whose text the sink replaces).
    virtual std::expected<void, DeviceError> setSendTimeout(std::chrono::milliseconds timeout) = 0;
    // Hands some of `bytes` to the system; returns how many it took (at least
    // one). An interrupted call is repeated here.
    virtual std::expected<std::size_t, DeviceError> send(Bytes bytes) = 0;

    // Lets a partly filled last segment leave now where the system holds it
    // back to pack small writes, and holds nothing back until the next send,
    // so that what waits for the printer's window leaves as soon as it opens;
    // nothing elsewhere.
    virtual void pushPartialSegment() = 0;
    // Sends the end of the stream after what is queued (a half close): the
    // printer reads to the end and closes its side. Fails where the
    // connection is gone or the layer has no half close.
    virtual std::expected<void, DeviceError> shutdownSending() = 0;
    // The bytes handed over but not yet acknowledged by the printer's TCP
    // stack, those not even sent included; empty where the system cannot
    // tell. Fails when the connection is known to be gone.
    virtual std::expected<std::optional<std::uint64_t>, DeviceError> unacknowledged() = 0;
    // Waits at most `wait` for the connection to break, or with `orInput`
    // also for input (or its end) to arrive; the error it broke with, if it
    // did. Returning early without either is allowed.
    virtual std::expected<void, DeviceError> waitForBreak(std::chrono::milliseconds wait, bool orInput) = 0;

    // Waits at most `timeout` for input (or the end of it); false when none came.
    virtual std::expected<bool, DeviceError> waitReadable(std::chrono::milliseconds timeout) = 0;
    // Takes what input there is without waiting: zero bytes means the printer
    // closed the connection, empty means there was nothing after all.
    virtual std::expected<std::optional<std::size_t>, DeviceError> receive(std::span<std::uint8_t> buffer) = 0;

protected:
    NetworkSocket() = default;
};

}
