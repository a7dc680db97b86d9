#pragma once

#include "DeviceError.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <vips/vips8>

namespace pexolin {

// The m parameter of GS v 0, sent as it is.
enum class RasterScale : std::uint8_t {
    Normal = 0,
    DoubleWidth = 1,
    DoubleHeight = 2,
    Quadruple = 3,
};

// How a picture is fitted to the paper. Both limits are in dots and must be
// multiples of 8, because raster rows are sent in whole bytes.
class RasterOptions {
public:
    // Fails with an input error when a limit is not a multiple of 8 (the width
    // is checked first).
    static std::expected<RasterOptions, DeviceError> create(std::optional<std::uint32_t> maxWidth,
        std::optional<std::uint32_t> maxHeight, RasterScale scale);

    std::optional<std::uint32_t> maxWidth() const { return m_maxWidth; }
    std::optional<std::uint32_t> maxHeight() const { return m_maxHeight; }
    RasterScale scale() const { return m_scale; }

private:
    RasterOptions(std::optional<std::uint32_t> maxWidth, std::optional<std::uint32_t> maxHeight, RasterScale scale)
        : m_maxWidth(maxWidth)
        , m_maxHeight(maxHeight)
        , m_scale(scale)
    {
    }

    std::optional<std::uint32_t> m_maxWidth;
    std::optional<std::uint32_t> m_maxHeight;
    RasterScale m_scale;
};

struct RasterSize {
    std::uint64_t width {};
    std::uint64_t height {};
    bool operator==(RasterSize const&) const = default;
};

// The printed size of a `width` × `height` picture: unchanged when it is within
// the limits (pictures are never enlarged), otherwise fitted into the limiting
// box, keeping its aspect ratio, rounded half away from zero, at least 1 × 1.
RasterSize rasterSize(std::uint64_t width, std::uint64_t height, RasterOptions const& options);

// Opens an image file for `appendRasterCommand`. The picture is decoded lazily,
// so decoding errors may also surface there. Fails with an I/O error carrying
// the decoder's message.
std::expected<vips::VImage, DeviceError> openRasterSource(std::string const& path);

// Appends one GS v 0 command for `picture` to `out`: scaled with nearest-
// neighbour sampling, flattened onto white, reduced to BT.709 grey and printed
// as a dot wherever the grey is 128 or darker. Pictures deeper than 8 bits per
// channel are reduced to 8 bits first.
// Fails with an I/O error when the picture cannot be decoded (the decoder's
// message) or when the printed size reaches 65536 dots either way; `out` is
// left as it was on failure.
std::expected<void, DeviceError> appendRasterCommand(std::vector<std::uint8_t>& out, vips::VImage const& picture,
    RasterOptions const& options);

// The picture at its printed size, sampled exactly as appendRasterCommand
// samples it and reduced to 8-bit channels (at most 4), in memory. A raster
// command built from the result is byte for byte the one built from `picture`,
// because flattening, grey and threshold work pixel by pixel; it lets a caller
// that must pass a picture through a file write the small picture instead of
// the large one. Fails like appendRasterCommand.
std::expected<vips::VImage, DeviceError> scaleForRaster(vips::VImage const& picture, RasterOptions const& options);

}
