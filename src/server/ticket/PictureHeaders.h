#pragma once

#include "Failure.h"
#include "PictureDecoder.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace pexolin {

// What decoding a picture costs, in units its headers give: the pixels of the
// largest buffer a decoder fills for it, the bits each of them takes there,
// and its rows (decoders pay for every row, however narrow).
struct PictureCost {
    std::uint64_t pixels {};
    unsigned bitsPerPixel { 8 };
    std::uint64_t rows {};

    std::uint64_t decodedBytes() const;
};

// How much decoding a picture's bytes can honestly ask for. The best any of
// the accepted formats' compressors does on a real picture is deflate's
// 1032:1, so a picture may decode to at most 1032 bytes, and have at most 1032
// rows, per byte of its own. A few formats store one colour better still (a
// blank fax page, a flat GIF), so small pictures get a floor: any picture of
// at most minimumPixels, any of at most minimumBytes decoded, any of at most
// minimumRows rows. None gets more than maximumPixels. A picture beyond the
// bound is refused before a decoder allocates anything for it, so a few bytes
// never cost seconds or hundreds of megabytes of canvas.
struct CostBound {
    static constexpr std::uint64_t bytesPerByte = 1032;
    static constexpr std::uint64_t rowsPerByte = 1032;
    static constexpr std::uint64_t minimumPixels = 1ull << 20;
    static constexpr std::uint64_t minimumBytes = 2ull << 20;
    static constexpr std::uint64_t minimumRows = 1ull << 14;
    static constexpr std::uint64_t maximumPixels = 1ull << 30;

    // The decoded bytes and the rows `byteCount` bytes may describe.
    static std::uint64_t decodedBytes(std::size_t byteCount);
    static std::uint64_t rows(std::size_t byteCount);
};

// What a decoder of `format` may be led to spend on these bytes, read from
// the headers alone:
// - PNG: the image at its depth (bit depth × channels);
// - GIF: its logical screen grown to every frame's extent, 8 bits a pixel
//   (decoders draw the first frame onto a canvas that holds it);
// - WebP: the largest of its canvas and frames; a still picture at 1 bit a
//   pixel, since it is decoded straight to its printed size, an animation at 8;
// - TIFF: the first page, or its tile (or strip) where that is larger, at
//   BitsPerSample × SamplesPerPixel;
// - ICO: every image it holds (directory and embedded headers alike);
// - JPEG, BMP: the image at 8 bits a pixel.
// None when the headers cannot be read that far; the decoder then fails on
// them, or the size it reads is checked.
std::optional<PictureCost> declaredCost(PictureFormat format, std::span<std::uint8_t const> bytes);

// The pixels of declaredCost.
std::optional<std::uint64_t> declaredPixels(PictureFormat format, std::span<std::uint8_t const> bytes);

// Fails, with a text for diagnosis, when `cost` exceeds the bound of `byteCount` bytes.
std::expected<void, Failure> checkCost(std::size_t byteCount, PictureCost const& cost);

// checkCost for what the headers declare, before any decoder runs.
std::expected<void, Failure> checkDeclaredCost(PictureFormat format, std::span<std::uint8_t const> bytes);

// checkCost for the size a decoder read itself, at the depth the headers give
// (8 bits a pixel when they cannot be read), before it allocates.
std::expected<void, Failure> checkDecodedSize(PictureFormat format, std::span<std::uint8_t const> bytes, PictureSize size);

}
