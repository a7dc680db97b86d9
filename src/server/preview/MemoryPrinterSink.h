#pragma once

#include "PrinterSink.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace pexolin {

// A printer that keeps what it is sent: every write is appended to a buffer
// the caller owns and keeps alive for as long as the sink lives. Never fails.
class MemoryPrinterSink final : public PrinterSink {
public:
    static std::unique_ptr<MemoryPrinterSink> open(std::vector<std::uint8_t>& received)
    {
        return std::unique_ptr<MemoryPrinterSink>(new MemoryPrinterSink(received));
    }

    std::expected<void, DeviceError> write(Bytes bytes) override
    {
        m_received.insert(m_received.end(), bytes.begin(), bytes.end());
        return {};
    }

    std::expected<void, DeviceError> flush() override { return {}; }

private:
    explicit MemoryPrinterSink(std::vector<std::uint8_t>& received)
        : m_received(received)
    {
    }

    std::vector<std::uint8_t>& m_received;
};

}
