#pragma once

#include "DeviceError.h"
#include "PrinterSink.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pexolin {

// An installed printer reached through the system's print spooler. Writes are
// only collected; flush sends everything written since the previous flush as
// one RAW job of those bytes plus a final LF, so a ticket becomes one job.
// Beyond what a sink must do, write and flush may also be called from
// different threads at once. The bridge never does so, but this is the one
// sink where interleaved writes would not fail at the transport: they would be
// merged into one RAW job. So the buffer has a lock, held only while bytes go
// in or out, never during a spooler call.
class SpoolerPrinterSink final : public PrinterSink {
public:
    // Never fails and contacts no printer; the printer is first opened at
    // flush. The name is used exactly as listed, case included.
    static std::expected<std::unique_ptr<SpoolerPrinterSink>, DeviceError> open(std::string printerName);

    // Appends the bytes. Fails only with "Failed to acquire buffer lock".
    std::expected<void, DeviceError> write(Bytes bytes) override;

    // Sends the collected bytes as one job; with nothing collected no job is
    // made. The buffer is emptied whether or not the job then succeeds, so a
    // failed ticket is never sent twice. Failures: "Failed to acquire buffer
    // lock for flush" (buffer kept), "Printer name cannot be empty", the
    // spooler's messages (see submitRawJob), or "Windows API operation
    // panicked - printer may be disconnected" when the exchange throws.
    std::expected<void, DeviceError> flush() override;

    std::string const& printerName() const { return m_printerName; }

private:
    explicit SpoolerPrinterSink(std::string printerName);

    std::string m_printerName;
    std::mutex m_lock;
    std::vector<std::uint8_t> m_buffer;
};

}
