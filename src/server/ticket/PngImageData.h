#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace pexolin {

// The image data of a PNG that is not interlaced, inflated whole by
// libdeflate into a buffer of the size its header gives, then unfiltered row
// by row as rows are asked for. zlib's inflate, which libspng goes through,
// takes nearly twice as long on a photo.
//
// It vouches only for what it checked itself: every IDAT chunk's CRC, a zlib
// stream that ends exactly where the last row does, known filter types.
// Anything else, broken or merely unusual, makes `inflate` give none, and the
// caller hands the picture to a decoder that reports it as it always has.
class PngImageData {
public:
    // `bytes` is the whole file, its chunks up to the image data already
    // read by another parser; `rowBytes` excludes the filter byte;
    // `pixelBytes` is the filter's step (1 below 8 bits a pixel).
    static std::optional<PngImageData> inflate(
        std::span<std::uint8_t const> bytes, std::size_t rowBytes, std::uint32_t rows, std::size_t pixelBytes);

    // Bytes `inflate` allocates for a picture: every row with its filter byte.
    static std::size_t bytesFor(std::size_t rowBytes, std::uint32_t rows) { return (rowBytes + 1) * rows; }

    // Row `y` unfiltered, rowBytes long, valid while this lives. Rows are
    // asked for top to bottom; rows skipped are unfiltered on the way.
    std::uint8_t const* row(std::uint32_t y);

private:
    PngImageData(std::unique_ptr<std::uint8_t[]> data, std::size_t rowBytes, std::uint32_t rows, std::size_t pixelBytes);
    void unfilter(std::uint32_t y);

    std::unique_ptr<std::uint8_t[]> m_data;
    std::size_t m_rowBytes;
    std::uint32_t m_rows;
    std::size_t m_pixelBytes;
    std::uint32_t m_unfiltered { 0 };
};

}
