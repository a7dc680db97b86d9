#pragma once

#include "PictureDecoder.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace pexolin {

// How many pixels a picture's bytes can honestly describe. The best any of
// the accepted formats' compressors does on a real picture is deflate's
// 1032:1, so a picture may have at most 1032 pixels per byte at 8 bits per
// pixel: more for PNGs of fewer bits per pixel, fewer for deeper ones (where
// the bound is exact: no complete PNG exceeds it). Small pictures get at
// least minimumPixels whatever their size, and no picture more than
// maximumPixels. A picture beyond the bound is refused before a decoder
// allocates anything for it, so a few bytes never cost seconds or hundreds of
// megabytes of canvas.
struct PixelBound {
    static constexpr std::uint64_t pixelsPerByte = 1032;
    static constexpr std::uint64_t minimumPixels = 1ull << 20;
    static constexpr std::uint64_t maximumPixels = 1ull << 30;

    // The bound for `byteCount` bytes whose data takes `bitsPerPixel` bits a pixel.
    static std::uint64_t pixels(std::size_t byteCount, unsigned bitsPerPixel = 8);
};

// The bound for these bytes of `format`: PNG counts its pixels at the depth
// its header gives, every other format at 8 bits.
std::uint64_t pixelLimit(PictureFormat format, std::span<std::uint8_t const> bytes);

// The pixels a decoder of `format` may be led to allocate for these bytes,
// read from the headers alone: a GIF's canvas is its logical screen grown to
// every frame's extent, an icon's pixels those of every image it holds
// (directory and embedded headers alike), a WebP's the largest of its canvas
// and frames, a TIFF's its first page. None when the headers cannot be read
// that far; the decoder then fails on them, or its own size is checked.
std::optional<std::uint64_t> declaredPixels(PictureFormat format, std::span<std::uint8_t const> bytes);

// Fails, with a text for diagnosis, when `pixels` exceed the bound of these bytes.
std::expected<void, std::string> checkPixelCount(PictureFormat format, std::span<std::uint8_t const> bytes, std::uint64_t pixels);

// checkPixelCount for what the headers declare, before any decoder runs.
std::expected<void, std::string> checkDeclaredPixels(PictureFormat format, std::span<std::uint8_t const> bytes);

}
