#include "SpoolerPrinterSink.h"

#include "Spooler.h"

#include <system_error>
#include <utility>

namespace pexolin {

SpoolerPrinterSink::SpoolerPrinterSink(std::string printerName)
    : m_printerName(std::move(printerName))
{
}

std::expected<std::unique_ptr<SpoolerPrinterSink>, DeviceError> SpoolerPrinterSink::open(std::string printerName)
{
    return std::unique_ptr<SpoolerPrinterSink>(new SpoolerPrinterSink(std::move(printerName)));
}

std::expected<void, DeviceError> SpoolerPrinterSink::write(Bytes bytes)
{
    // std::mutex reports an unusable lock by throwing std::system_error.
    try {
        std::lock_guard const guard(m_lock);
        m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
    } catch (std::system_error const&) {
        return std::unexpected(DeviceError::io("Failed to acquire buffer lock"));
    }
    return {};
}

std::expected<void, DeviceError> SpoolerPrinterSink::flush()
{
    std::vector<std::uint8_t> job;
    try {
        std::lock_guard const guard(m_lock);
        if (m_buffer.empty())
            return {};
        job.swap(m_buffer);
    } catch (std::system_error const&) {
        return std::unexpected(DeviceError::io("Failed to acquire buffer lock for flush"));
    }
    // From here the bytes belong to this flush alone; they are not put back.
    job.push_back(0x0A);

    if (m_printerName.empty())
        return std::unexpected(DeviceError::io("Printer name cannot be empty"));

    // The spooler calls report failure by return value; anything thrown from
    // inside them means the exchange broke off somewhere unknown.
    try {
        return submitRawJob(m_printerName, job);
    } catch (...) {
        return std::unexpected(DeviceError::io("Windows API operation panicked - printer may be disconnected"));
    }
}

}
