#pragma once

#include "DeviceError.h"

#include <cstdint>
#include <expected>
#include <span>

namespace pexolin {

using Bytes = std::span<std::uint8_t const>;

// One open connection to one printer that accepts bytes. Owned by exactly one
// job, which calls it from one thread at a time: a sink may rely on that, and
// one that also takes calls from several threads at once says so.
// Destroying it closes the connection.
// Nothing is read back through it: the status queries use a PrinterLink.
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

protected:
    PrinterSink() = default;
    PrinterSink(PrinterSink const&) = delete;
    PrinterSink& operator=(PrinterSink const&) = delete;
};

}
