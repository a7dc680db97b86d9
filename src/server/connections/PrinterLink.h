#pragma once

#include "DeviceError.h"
#include "PrinterSink.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

namespace pexolin {

// A two-way connection to one printer, for the few exchanges where the
// printer answers (real-time status): a status query opens one of its own,
// and a print job asks through its sink before the ticket. Owned by its job,
// used by one thread at a time and closed by destruction.
class PrinterLink {
public:
    virtual ~PrinterLink() = default;

    // Hands the bytes to the printer at once, nothing held back in the process.
    // Returns the transport's DeviceError when they could not be handed on.
    virtual std::expected<void, DeviceError> send(Bytes bytes) = 0;

    // Waits at most `timeout` for bytes from the printer and stores up to
    // buffer.size() of them. Returns how many arrived: zero only when nothing
    // came within the time. Fails with the transport's DeviceError when the
    // connection broke or the printer closed it.
    virtual std::expected<std::size_t, DeviceError> receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) = 0;

protected:
    PrinterLink() = default;
    PrinterLink(PrinterLink const&) = delete;
    PrinterLink& operator=(PrinterLink const&) = delete;
};

using LinkResult = std::expected<std::unique_ptr<PrinterLink>, DeviceError>;

}
