#pragma once

#include "DeviceError.h"
#include "NetworkSocket.h"
#include "PrinterSink.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace pexolin {

// A raw TCP connection to a network printer (port 9100 in practice). Writes go
// to the socket at once; nothing is held back in the process. flush() lets
// the kernel send a last partial segment and waits until the printer's TCP
// stack has acknowledged every byte: bytes merely written may still sit in
// this machine's buffers, behind a printer that stopped reading.
// A connection on which a write or flush failed is aborted when the sink is
// destroyed (a reset, not a close), so the bytes still queued are dropped
// instead of reaching the printer later, when nobody expects them. Any other
// connection closes in order, in the background, so that the job's reply
// waits for none of it: the sending side is shut down after what is queued,
// and what the printer still sends (a late status answer) is read, handed to
// hearWhileClosing's listener and dropped until the printer closes its side
// or closeBound has passed. Closing with input unread would make the system
// reset the connection, and a printer's stack may then drop ticket bytes it
// had acknowledged but not yet handed to its firmware.
class NetworkPrinterSink final : public PrinterSink {
public:
    static constexpr std::chrono::milliseconds defaultWriteTimeout { 5000 };
    static constexpr std::chrono::milliseconds closeBound { 2000 };

    // Without a connection time-out: host is an IPv4/IPv6 literal or a name;
    // every resolved address is tried in order with a blocking connect (the
    // system's connect time-out applies). With a connection time-out the host
    // must be an IP literal ("invalid IP address syntax" otherwise, no lookup)
    // and the connect gives up after that time, which then also bounds each send.
    // Failures carry the system's own error text.
    static std::expected<std::unique_ptr<NetworkPrinterSink>, DeviceError> open(
        std::string const& host, std::uint16_t port, std::optional<std::chrono::milliseconds> connectTimeout = {});

    // A sink on a connection already made (tests bring their own socket layer).
    static std::unique_ptr<NetworkPrinterSink> over(
        std::unique_ptr<NetworkSocket> socket, std::string host, std::uint16_t port, std::chrono::milliseconds writeTimeout);

    ~NetworkPrinterSink() override;

    // Sends every byte, repeating partial sends. Each stalled send gives up
    // after the write time-out with notTakenMessage() (a Stalled error); other
    // failures carry the system's text. Bytes already sent are not taken back.
    std::expected<void, DeviceError> write(Bytes bytes) override;
    // Waits until the printer has acknowledged every byte written so far;
    // nothing written is held back afterwards. What the printer sends
    // meanwhile (its answer carries the last acknowledgement) wakes the wait
    // and is kept for read().
    // Fails with notTakenMessage() (a Stalled error) when it took nothing more
    // for the write time-out, or with the system's text when the connection
    // broke. Where the system cannot tell what was acknowledged (Wine), it
    // succeeds once the bytes are handed to the system, as writes do.
    std::expected<void, DeviceError> flush() override;

    // "the printer did not take the whole ticket within 5 s" (the write time-out).
    std::string notTakenMessage() const
    {
        auto const ms = m_writeTimeout.count();
        return "the printer did not take the whole ticket within "
            + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
    }

    // Waits at most `timeout` for bytes from the printer (status answers) and
    // stores up to buffer.size() of them; zero when none came in time. Fails
    // with "the printer closed the connection" or the system's error text.
    std::expected<std::size_t, DeviceError> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override;
    bool canRead() const override { return true; }
    void hearWhileClosing(LateInput const& heard) override { m_lateInput = heard; }

    std::string const& host() const { return m_host; }
    std::uint16_t port() const { return m_port; }
    std::chrono::milliseconds writeTimeout() const { return m_writeTimeout; }

private:
    NetworkPrinterSink(std::unique_ptr<NetworkSocket> socket, std::string host, std::uint16_t port, std::chrono::milliseconds writeTimeout);

    // Marks the connection to be reset when the sink goes; returns `error`.
    std::unexpected<DeviceError> failed(DeviceError error);
    // Takes what input has arrived into m_pending, without waiting.
    std::expected<void, DeviceError> takeInput();

    std::unique_ptr<NetworkSocket> m_socket;
    LateInput m_lateInput;
    // Input that came while a flush waited, for read() to hand on first.
    std::deque<std::uint8_t> m_pending;
    // The printer closed its side (seen while a flush waited).
    bool m_inputEnded { false };
    std::string m_host;
    std::chrono::milliseconds m_writeTimeout;
    std::uint16_t m_port {};
    bool m_failed { false };
};

}
