#pragma once

#include "ByteVector.h"
#include "DeviceError.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>

namespace pexolin {

// One open connection to one printer that accepts bytes. Owned by exactly one
// job, which calls it from one thread at a time: a sink may rely on that, and
// one that also takes calls from several threads at once says so.
// Destroying it closes the connection.
// Transports with a way back (network, USB, serial) also read, so that a job
// can ask the printer's state on the connection it prints through.
class PrinterSink {
public:
    virtual ~PrinterSink() = default;

    // Hands the bytes to the printer. Transports that do not buffer pass each
    // call on at once and never join calls; a zero-length write is allowed.
    // Returns the transport's DeviceError when the bytes could not be handed on;
    // bytes sent before the failure are not taken back.
    virtual std::expected<void, DeviceError> write(Bytes bytes) = 0;

    // Completes whatever the transport still holds (a no-op for unbuffered
    // transports). Returns the transport's DeviceError on failure.
    virtual std::expected<void, DeviceError> flush() = 0;

    // Whether read() can bring anything back. The spooler cannot: a queue
    // takes whole jobs and says nothing.
    virtual bool canRead() const { return false; }

    // Waits at most `timeout` for bytes from the printer and stores up to
    // buffer.size() of them. Returns how many arrived: zero when none came in
    // time (at once for a sink that cannot read). Fails with the transport's
    // DeviceError when the connection broke or the printer closed it.
    virtual std::expected<std::size_t, DeviceError> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout)
    {
        (void)buffer;
        (void)timeout;
        return 0;
    }

    // What the printer sends once the job is done with the connection: a
    // transport that closes in the background (network) hands every such
    // byte to `heard`, on a thread of its own; others hear nothing.
    using LateInput = std::function<void(Bytes)>;
    virtual void hearWhileClosing(LateInput const& heard) { (void)heard; }

protected:
    PrinterSink() = default;
    PrinterSink(PrinterSink const&) = delete;
    PrinterSink& operator=(PrinterSink const&) = delete;
};

}
