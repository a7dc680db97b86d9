/*
 * Builds the printer's raster command from a picture: the size limits are checked, the printed
 * size is derived from them, and the sampled pixels are flattened onto white, reduced to dot or no
 * dot and packed eight to a byte. Decoding and command building share one size rule. That rule
 * leaves a size that already fits alone, so applying it again to a fitted picture does not shrink
 * it further.
 */
#include "RasterImage.h"

#include "PictureDecoder.h"

#include <algorithm>
#include <cmath>

namespace pexolin {

std::expected<RasterOptions, DeviceError> RasterOptions::create(
    std::optional<std::uint32_t> maxWidth, std::optional<std::uint32_t> maxHeight, RasterScale scale)
{
    // An absent limit is not checked. 576 passes, as 72 whole bytes of dots; 580 is refused.
    if (maxWidth && *maxWidth % 8 != 0)
        return std::unexpected(DeviceError::input("bit image max width must be a multiple of 8"));
    if (maxHeight && *maxHeight % 8 != 0)
        return std::unexpected(DeviceError::input("bit image max height must be a multiple of 8"));
    return RasterOptions(maxWidth, maxHeight, scale);
}

namespace {

// The smaller ratio keeps both sides inside the box: 1000 × 500 into 576 × 576 gives 576 × 288. A
// side never drops below 1, so 10000 × 2 becomes 576 × 1.
RasterSize fitInto(std::uint64_t width, std::uint64_t height, std::uint64_t boxWidth, std::uint64_t boxHeight)
{
    double const ratio = std::min(
        static_cast<double>(boxWidth) / static_cast<double>(width), static_cast<double>(boxHeight) / static_cast<double>(height));
    // std::llround rounds halves away from zero.
    auto const scaled = [ratio](std::uint64_t length) {
        return static_cast<std::uint64_t>(std::max<long long>(1, std::llround(static_cast<double>(length) * ratio)));
    };
    return { scaled(width), scaled(height) };
}

// Flattening onto white and the BT.709 weights, in exact integer arithmetic.
constexpr unsigned onWhite(unsigned channel, unsigned alpha)
{
    // Alpha 255 keeps the channel and alpha 0 gives 255. Black at alpha 128 gives 127.
    return (channel * alpha + (255 - alpha) * 255) / 255;
}

// The weights add up to 10000, so equal channels yield exactly their own value. Pure red gives 54
// and prints; pure green gives 182 and stays blank.
constexpr bool printsDot(unsigned red, unsigned green, unsigned blue, unsigned alpha)
{
    unsigned const grey = (2126 * onWhite(red, alpha) + 7152 * onWhite(green, alpha) + 722 * onWhite(blue, alpha)) / 10000;
    return grey <= 128;
}

// Pins both sides of the threshold, and that fully transparent black leaves the paper white.
static_assert(printsDot(128, 128, 128, 255) && !printsDot(129, 129, 129, 255) && !printsDot(0, 0, 0, 0));

}

RasterSize rasterSize(std::uint64_t width, std::uint64_t height, RasterOptions const& options)
{
    auto const maxWidth = options.maxWidth();
    auto const maxHeight = options.maxHeight();
    if (maxWidth && maxHeight) {
        if (width > *maxWidth || height > *maxHeight)
            return fitInto(width, height, *maxWidth, *maxHeight);
    } else if (maxWidth) {
        // A lone limit is tested against its own side only, but then bounds both. With a width
        // limit of 576, 500 × 2000 stays as it is, while 1000 × 2000 becomes 288 × 576.
        if (width > *maxWidth)
            return fitInto(width, height, *maxWidth, *maxWidth);
    } else if (maxHeight) {
        if (height > *maxHeight)
            return fitInto(width, height, *maxHeight, *maxHeight);
    }
    return { width, height };
}

// Appends after whatever `out` already holds. The checks come before the first write, so a
// returned error leaves `out` unchanged.
std::expected<void, DeviceError> appendRasterCommand(std::vector<std::uint8_t>& out, Picture const& picture, RasterOptions const& options)
{
    auto const [width, height] = rasterSize(picture.width, picture.height, options);
    // xH and yH are single bytes.
    if (width >= 65536 || height >= 65536)
        return std::unexpected(DeviceError::io("out of range integral type conversion attempted"));
    if (picture.pixels.size() != picture.byteSize() || picture.pixels.empty())
        return std::unexpected(DeviceError::io("the picture holds no pixels"));

    // Rounded up: 10 dots take 2 bytes, and the last 6 bits stay zero. Widths below 65536 give at
    // most 8192 bytes a row, which fits the two header bytes.
    std::uint64_t const bytesPerRow = (width + 7) / 8;
    std::size_t const start = out.size();
    out.reserve(start + 8 + bytesPerRow * height);
    // clang-format off
    out.insert(out.end(), {
                              0x1D, 0x76, 0x30, static_cast<std::uint8_t>(options.scale()),
                              static_cast<std::uint8_t>(bytesPerRow & 0xFF), static_cast<std::uint8_t>(bytesPerRow >> 8),
                              static_cast<std::uint8_t>(height & 0xFF), static_cast<std::uint8_t>(height >> 8),
                          });
    // clang-format on
    out.resize(start + 8 + bytesPerRow * height, 0);

    // The source columns are the same for every row, so they are worked out once.
    std::vector<std::uint32_t> columns(width);
    for (std::uint64_t x = 0; x < width; ++x)
        columns[x] = static_cast<std::uint32_t>(sampleIndex(x, picture.width, width));
    bool const grey = picture.layout == Picture::Layout::GreyAlpha;
    for (std::uint64_t y = 0; y < height; ++y) {
        std::uint64_t const sourceRow = sampleIndex(y, picture.height, height);
        // Row pointers are taken only after the final resize, which may move the buffer.
        std::uint8_t* const row = out.data() + start + 8 + y * bytesPerRow;
        for (std::uint64_t x = 0; x < width; ++x) {
            std::uint8_t const* const pixel = picture.pixel(columns[x], sourceRow);
            bool const dot = grey ? printsDot(pixel[0], pixel[0], pixel[0], pixel[1]) : printsDot(pixel[0], pixel[1], pixel[2], pixel[3]);
            // The leftmost dot is the highest bit: x = 10 sets 0x20 in byte 1. Bits are only ever
            // set, which relies on the resize having filled the rows with zeros.
            if (dot)
                row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
    }
    return {};
}

std::expected<Picture, DeviceError> decodeRasterPicture(std::span<std::uint8_t const> bytes, RasterOptions const& options)
{
    // Handed to the decoder as a callback, because the printed size depends on the source size,
    // which is known only once the picture's bytes are read.
    auto const printedSize = [&](PictureSize source) {
        auto const [width, height] = rasterSize(source.width, source.height, options);
        return PictureSize { width, height };
    };
    auto sampled = decodeSampledPicture(bytes, printedSize, PictureBudget::process());
    if (!sampled)
        return std::unexpected(DeviceError::io(std::move(sampled.error().message)));
    return eightBitPicture(*sampled);
}

}
