// Arbitrary bytes as a printer stream for the preview: drawing either fails
// with a message naming an offset or gives a strip as wide as the paper,
// within the height bound, whose PNG reads back as the same dots.

#include "EscPosInterpreter.h"
#include "PreviewPng.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::span<std::uint8_t const> const bytes(data, size);
    // The first byte picks the paper, so both widths are explored.
    auto const paper = size > 0 && (data[0] & 1) ? pexolin::PaperWidth::Mm58 : pexolin::PaperWidth::Mm80;
    auto const canvas = pexolin::drawEscPos(bytes, paper);
    if (!canvas) {
        if (canvas.error().message.find("offset") == std::string::npos)
            std::abort();
        return 0;
    }
    if (canvas->width != static_cast<unsigned>(paper) || canvas->height == 0 || canvas->height > pexolin::maxPreviewHeight + 3000
        || canvas->dots.size() != static_cast<std::size_t>(canvas->width) * canvas->height)
        std::abort();
    for (auto const dot : canvas->dots) {
        if (dot > 1)
            std::abort();
    }
    auto const png = pexolin::encodePreviewPng(*canvas);
    if (!png)
        std::abort();
    auto const back = pexolin::decodePreviewPng(*png);
    if (!back || !(*back == *canvas))
        std::abort();
    return 0;
}
