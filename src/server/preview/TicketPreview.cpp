/*
 * Turns ticket elements into a PNG by rendering them to printer bytes in memory, interpreting
 * those bytes as dots and encoding the dots. Ticket previews share the drawing half with previews
 * of raw bytes, and the failure stage tells which half stopped.
 */
#include "TicketPreview.h"

#include "MemoryPrinterSink.h"
#include "PreviewPng.h"
#include "TicketRenderer.h"

#include <utility>

namespace pexolin {

std::expected<std::vector<std::uint8_t>, Failure> previewBytes(std::span<std::uint8_t const> bytes, PaperWidth paper)
{
    auto canvas = drawEscPos(bytes, paper);
    if (!canvas)
        return std::unexpected(std::move(canvas.error()));
    return encodePreviewPng(*canvas);
}

std::expected<std::vector<std::uint8_t>, PreviewFailure> previewTicket(
    std::vector<TicketElement> const& elements, TicketImageMap images, std::uint64_t maxLength, PaperWidth paper)
{
    // Declared before the sink is opened because the sink keeps a reference to it and appends
    // there while renderTicket runs.
    std::vector<std::uint8_t> received;
    received.reserve(2048);
    auto rendered = renderTicket(MemoryPrinterSink::open(received), elements, std::move(images), maxLength);
    if (!rendered)
        return std::unexpected(PreviewFailure { PreviewFailure::Stage::Render, rendered.error().message });
    auto png = previewBytes(received, paper);
    if (!png)
        return std::unexpected(PreviewFailure { PreviewFailure::Stage::Draw, std::move(png.error().message) });
    return std::move(*png);
}

}
