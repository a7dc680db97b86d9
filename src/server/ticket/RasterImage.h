#pragma once

#include "DeviceError.h"
#include "Picture.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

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
    static std::expected<RasterOptions, DeviceError> create(
        std::optional<std::uint32_t> maxWidth, std::optional<std::uint32_t> maxHeight, RasterScale scale);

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
// Printing a picture already at this size leaves it unchanged.
RasterSize rasterSize(std::uint64_t width, std::uint64_t height, RasterOptions const& options);

// Appends one GS v 0 command for `picture` to `out`: scaled to rasterSize with
// nearest-neighbour sampling, flattened onto white, reduced to BT.709 grey and
// printed as a dot wherever the grey is 128 or darker.
// Fails with the I/O error "out of range integral type conversion attempted"
// when the printed size reaches 65536 dots either way, and with an I/O error
// when the picture holds no pixels; `out` is left as it was on failure.
std::expected<void, DeviceError> appendRasterCommand(std::vector<std::uint8_t>& out, Picture const& picture, RasterOptions const& options);

// Decodes picture bytes for printing with `options`: sampled to the printed
// size as they are decoded, within the process's picture budget. Fails with an
// I/O error carrying the decoder's message.
std::expected<Picture, DeviceError> decodeRasterPicture(std::span<std::uint8_t const> bytes, RasterOptions const& options);

}
