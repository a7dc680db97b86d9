#pragma once

// A PrinterSink that records what reaches it and fails where a test says,
// for the logic around sinks (which sink a job picks, how its failures are
// reported). The record outlives the sink, which the code under test owns.

#include "PrinterSink.h"
#include "RenderTicket.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pexolin::test {

struct CapturedPrint {
    std::string sinkName;
    std::vector<std::uint8_t> bytes;
    int flushes { 0 };
};

struct SinkFailures {
    bool write { false };
    bool flush { false };
    DeviceError error { DeviceError::io("printer went away") };
};

class CapturingSink final : public PrinterSink {
public:
    static std::unique_ptr<CapturingSink> open(std::shared_ptr<CapturedPrint> record, SinkFailures failures = {})
    {
        return std::unique_ptr<CapturingSink>(new CapturingSink(std::move(record), std::move(failures)));
    }

    virtual std::expected<void, DeviceError> write(Bytes bytes) override
    {
        if (m_failures.write)
            return std::unexpected(m_failures.error);
        m_record->bytes.insert(m_record->bytes.end(), bytes.begin(), bytes.end());
        return {};
    }

    virtual std::expected<void, DeviceError> flush() override
    {
        if (m_failures.flush)
            return std::unexpected(m_failures.error);
        ++m_record->flushes;
        return {};
    }

private:
    CapturingSink(std::shared_ptr<CapturedPrint> record, SinkFailures failures)
        : m_record(std::move(record))
        , m_failures(std::move(failures))
    {
    }

    std::shared_ptr<CapturedPrint> m_record;
    SinkFailures m_failures;
};

// Stands in for the ticket renderer: writes the bytes in pieces of `piece`
// bytes, flushes, and reports a sink failure by its display text, as the
// renderer does. Counts its calls in `calls` when given.
inline RenderTicket writeTicket(std::vector<std::uint8_t> ticket, std::size_t piece = 64, std::shared_ptr<int> calls = {})
{
    return [ticket = std::move(ticket), piece, calls](std::unique_ptr<PrinterSink> sink) -> std::expected<void, Failure> {
        if (calls)
            ++*calls;
        for (std::size_t offset = 0; offset < ticket.size(); offset += piece) {
            auto const length = std::min(piece, ticket.size() - offset);
            if (auto written = sink->write(Bytes(ticket.data() + offset, length)); !written)
                return std::unexpected(Failure::from(written.error()));
        }
        if (auto flushed = sink->flush(); !flushed)
            return std::unexpected(Failure::from(flushed.error()));
        return {};
    };
}

// Bytes that look like a ticket: a reset, then every byte value over and over
// (so nothing is filtered or translated on the way), then a cut.
inline std::vector<std::uint8_t> sampleTicket(std::size_t size)
{
    std::vector<std::uint8_t> bytes { 0x1B, 0x40 }; // ESC @: initialise
    for (std::size_t i = 0; bytes.size() + 3 < size; ++i)
        bytes.push_back(static_cast<std::uint8_t>(i * 7));
    bytes.insert(bytes.end(), { 0x1D, 0x56, 0x00 }); // GS V 0: full cut
    return bytes;
}

}
