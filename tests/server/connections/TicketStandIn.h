#pragma once

// The connection layer hands a sink to a rendering callback and never looks at
// tickets: these stand in for the renderer and its bytes, so the tests of the
// transports and of the choice between them need no ticket at all.

#include "PrinterSink.h"
#include "RenderTicket.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pexolin::test {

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
inline std::vector<std::uint8_t> ticketLikeBytes(std::size_t size)
{
    std::vector<std::uint8_t> bytes { 0x1B, 0x40 }; // ESC @: initialise
    for (std::size_t i = 0; bytes.size() + 3 < size; ++i)
        bytes.push_back(static_cast<std::uint8_t>(i * 7));
    bytes.insert(bytes.end(), { 0x1D, 0x56, 0x00 }); // GS V 0: full cut
    return bytes;
}

}
