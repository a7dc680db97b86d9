#pragma once

// A PrinterSink for tests that keeps every write and can fail on demand.
// The record outlives the sink (the code under test usually owns and drops it),
// so tests hold the record and hand the sink over.

#include "PrinterSink.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace pexolin::test {

struct SinkRecord {
    // The bytes of every write call that succeeded, one entry per call.
    std::vector<std::vector<std::uint8_t>> writes;
    // Every write call, the failing one included.
    std::size_t writeCalls { 0 };
    std::size_t flushCalls { 0 };
    bool destroyed { false };

    // All written bytes in order, for tests that do not care about boundaries.
    std::vector<std::uint8_t> stream() const
    {
        std::vector<std::uint8_t> all;
        for (auto const& write : writes)
            all.insert(all.end(), write.begin(), write.end());
        return all;
    }
};

struct SinkFaults {
    // 1-based number of the write call that fails; later calls fail too.
    std::optional<std::size_t> failWrite;
    bool failFlush { false };
    DeviceError error { DeviceError::io("printer went away") };
};

class RecordingSink final : public PrinterSink {
public:
    static std::unique_ptr<RecordingSink> open(std::shared_ptr<SinkRecord> record, SinkFaults faults = {})
    {
        return std::unique_ptr<RecordingSink>(new RecordingSink(std::move(record), std::move(faults)));
    }

    ~RecordingSink() override { m_record->destroyed = true; }

    std::expected<void, DeviceError> write(Bytes bytes) override
    {
        ++m_record->writeCalls;
        if (m_faults.failWrite && m_record->writeCalls >= *m_faults.failWrite)
            return std::unexpected(m_faults.error);
        m_record->writes.emplace_back(bytes.begin(), bytes.end());
        return {};
    }

    std::expected<void, DeviceError> flush() override
    {
        ++m_record->flushCalls;
        if (m_faults.failFlush)
            return std::unexpected(m_faults.error);
        return {};
    }

private:
    RecordingSink(std::shared_ptr<SinkRecord> record, SinkFaults faults)
        : m_record(std::move(record))
        , m_faults(std::move(faults))
    {
    }

    std::shared_ptr<SinkRecord> m_record;
    SinkFaults m_faults;
};

// Discards everything; for benchmarks that measure building, not transport.
class DiscardingSink final : public PrinterSink {
public:
    static std::unique_ptr<DiscardingSink> open() { return std::unique_ptr<DiscardingSink>(new DiscardingSink); }

    std::expected<void, DeviceError> write(Bytes) override { return {}; }
    std::expected<void, DeviceError> flush() override { return {}; }

private:
    DiscardingSink() = default;
};

}
