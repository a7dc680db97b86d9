// The one place where previews meet libspng.

#include "PreviewPng.h"

#include <spng.h>

#include <cstdlib>
#include <limits>
#include <memory>

namespace pexolin {

namespace {

// As the deleter of Context it frees the libspng context on every early return below, so no error
// path needs its own cleanup.
struct ContextFree {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

std::string spngError(int code)
{
    return std::string("PNG: ") + spng_strerror(code);
}

// Previews are at most 576 dots wide; a tall one is a few thousand rows. The
// bound keeps a hostile file from asking for gigabytes when read back.
constexpr std::uint64_t maxDecodedDots = 256ull * 1024 * 1024;

}

std::expected<std::vector<std::uint8_t>, Failure> encodePreviewPng(PreviewCanvas const& canvas)
{
    // PNG allows no zero width or height, so an empty canvas is turned away before libspng is
    // involved.
    if (canvas.width == 0 || canvas.height == 0)
        return std::unexpected(Failure("PNG: an empty picture cannot be written"));
    Context context(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!context)
        return std::unexpected(Failure("PNG: out of memory"));
    // Without this option the encoder has no internal buffer, and spng_get_png_buffer below would
    // have nothing to hand over. It must be set before encoding starts.
    spng_set_option(context.get(), SPNG_ENCODE_TO_BUFFER, 1);
    // One-bit rows gain nothing from filters, and choosing them costs time.
    spng_set_option(context.get(), SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
    spng_ihdr header {};
    header.width = canvas.width;
    header.height = canvas.height;
    header.bit_depth = 1;
    header.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
    if (int error = spng_set_ihdr(context.get(), &header); error != 0)
        return std::unexpected(Failure(spngError(error)));

    // In a one-bit grey PNG 1 is white: a printed dot is a 0 bit.
    std::size_t const rowBytes = (canvas.width + 7) / 8;
    // Rows are rounded up to whole bytes, as PNG requires: 576 dots take 72 bytes, 570 dots also
    // 72. Starting from 0xFF makes the paper white, so the loop touches printed dots alone and the
    // padding bits at a row's end stay set.
    std::vector<std::uint8_t> packed(rowBytes * canvas.height, 0xFF);
    for (unsigned y = 0; y < canvas.height; ++y) {
        std::uint8_t const* dots = canvas.dots.data() + static_cast<std::size_t>(y) * canvas.width;
        std::uint8_t* out = packed.data() + y * rowBytes;
        for (unsigned x = 0; x < canvas.width; ++x) {
            // The leftmost dot is the highest bit. For x = 10 this is byte 1 and mask 0x80 >> 2 =
            // 0x20, which is cleared to print black.
            if (dots[x])
                out[x / 8] &= static_cast<std::uint8_t>(~(0x80u >> (x % 8)));
        }
    }
    // SPNG_FMT_PNG says that the rows are already packed as the header describes, and
    // SPNG_ENCODE_FINALIZE writes the closing chunk, without which the file would be incomplete.
    if (int error = spng_encode_image(context.get(), packed.data(), packed.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE); error != 0)
        return std::unexpected(Failure(spngError(error)));
    std::size_t size = 0;
    int error = 0;
    void* buffer = spng_get_png_buffer(context.get(), &size, &error);
    if (buffer == nullptr)
        return std::unexpected(Failure(spngError(error)));
    // The caller owns the buffer that libspng returns and must release it with free, so the bytes
    // are copied into the vector first.
    std::vector<std::uint8_t> png(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + size);
    std::free(buffer);
    return png;
}

std::expected<PreviewCanvas, Failure> decodePreviewPng(std::span<std::uint8_t const> png)
{
    Context context(spng_ctx_new(0));
    if (!context)
        return std::unexpected(Failure("PNG: out of memory"));
    if (int error = spng_set_png_buffer(context.get(), png.data(), png.size()); error != 0)
        return std::unexpected(Failure(spngError(error)));
    spng_ihdr header {};
    if (int error = spng_get_ihdr(context.get(), &header); error != 0)
        return std::unexpected(Failure(spngError(error)));
    // The sides come from the file, so they are multiplied in 64 bits, where they cannot wrap, and
    // checked before anything is allocated for the pixels.
    if (static_cast<std::uint64_t>(header.width) * header.height > maxDecodedDots)
        return std::unexpected(Failure("PNG: the picture is too large to read back"));
    std::size_t size = 0;
    if (int error = spng_decoded_image_size(context.get(), SPNG_FMT_RGBA8, &size); error != 0)
        return std::unexpected(Failure(spngError(error)));
    // Asking for RGBA8 makes libspng convert every colour type and bit depth to four bytes per
    // pixel, so the loop below handles one layout.
    std::vector<std::uint8_t> rgba(size);
    if (int error = spng_decode_image(context.get(), rgba.data(), rgba.size(), SPNG_FMT_RGBA8, 0); error != 0)
        return std::unexpected(Failure(spngError(error)));

    PreviewCanvas canvas;
    canvas.width = header.width;
    canvas.height = header.height;
    canvas.dots.resize(static_cast<std::size_t>(header.width) * header.height);
    for (std::size_t i = 0; i < canvas.dots.size(); ++i) {
        std::uint8_t const* p = rgba.data() + 4 * i;
        unsigned const alpha = p[3];
        unsigned const grey = (p[0] + p[1] + p[2]) / 3;
        // Alpha blends the grey with white paper: black at alpha 128 gives 255 × 127 / 255 = 127,
        // a dot, while at alpha 127 it gives 128 and stays blank. Fully transparent pixels are
        // blank whatever their colour.
        unsigned const flattened = (grey * alpha + 255 * (255 - alpha)) / 255;
        canvas.dots[i] = flattened < 128 ? 1 : 0;
    }
    return canvas;
}

}
