#include "RasterImage.h"

#include "VipsStartup.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>

namespace pexolin {

std::expected<RasterOptions, DeviceError> RasterOptions::create(std::optional<std::uint32_t> maxWidth,
    std::optional<std::uint32_t> maxHeight, RasterScale scale)
{
    if (maxWidth && *maxWidth % 8 != 0)
        return std::unexpected(DeviceError::input("bit image max width must be a multiple of 8"));
    if (maxHeight && *maxHeight % 8 != 0)
        return std::unexpected(DeviceError::input("bit image max height must be a multiple of 8"));
    return RasterOptions(maxWidth, maxHeight, scale);
}

namespace {

RasterSize fitInto(std::uint64_t width, std::uint64_t height, std::uint64_t boxWidth, std::uint64_t boxHeight)
{
    double const ratio = std::min(static_cast<double>(boxWidth) / static_cast<double>(width),
        static_cast<double>(boxHeight) / static_cast<double>(height));
    // std::llround rounds halves away from zero.
    auto const scaled = [ratio](std::uint64_t length) {
        return static_cast<std::uint64_t>(std::max<long long>(1, std::llround(static_cast<double>(length) * ratio)));
    };
    return { scaled(width), scaled(height) };
}

// Brings any decoded picture to 8-bit channels: 1 or 2 bands (grey, alpha) or
// 3 or more (red, green, blue, alpha). 16-bit grey and RGB keep their high
// bytes, exactly; other colour spaces (CMYK JPEGs, float TIFFs) go through
// libvips' own conversion to sRGB.
vips::VImage eightBitChannels(vips::VImage picture)
{
    VipsInterpretation const interpretation = picture.interpretation();
    bool const plain = interpretation == VIPS_INTERPRETATION_sRGB || interpretation == VIPS_INTERPRETATION_B_W
        || interpretation == VIPS_INTERPRETATION_MULTIBAND || interpretation == VIPS_INTERPRETATION_RGB16
        || interpretation == VIPS_INTERPRETATION_GREY16;
    if (picture.format() == VIPS_FORMAT_UCHAR && plain)
        return picture;
    if (picture.format() == VIPS_FORMAT_USHORT && plain)
        return (picture >> 8).cast(VIPS_FORMAT_UCHAR);
    if (vips_colourspace_issupported(picture.get_image()))
        picture = picture.colourspace(picture.bands() <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
    if (picture.format() != VIPS_FORMAT_UCHAR)
        picture = picture.cast(VIPS_FORMAT_UCHAR);
    return picture;
}

// Flattening onto white and the BT.709 weights, in exact integer arithmetic.
constexpr unsigned onWhite(unsigned channel, unsigned alpha)
{
    return (channel * alpha + (255 - alpha) * 255) / 255;
}

constexpr bool printsDot(unsigned red, unsigned green, unsigned blue, unsigned alpha)
{
    unsigned const grey = (2126 * onWhite(red, alpha) + 7152 * onWhite(green, alpha) + 722 * onWhite(blue, alpha)) / 10000;
    return grey <= 128;
}

static_assert(printsDot(128, 128, 128, 255) && !printsDot(129, 129, 129, 255) && !printsDot(0, 0, 0, 0));

// Nearest-neighbour source index floor((i + 0.5) × source / target), computed
// exactly in integers.
constexpr std::uint64_t sampleIndex(std::uint64_t i, std::uint64_t source, std::uint64_t target)
{
    return (2 * i + 1) * source / (2 * target);
}

}

RasterSize rasterSize(std::uint64_t width, std::uint64_t height, RasterOptions const& options)
{
    auto const maxWidth = options.maxWidth();
    auto const maxHeight = options.maxHeight();
    if (maxWidth && maxHeight) {
        if (width > *maxWidth || height > *maxHeight)
            return fitInto(width, height, *maxWidth, *maxHeight);
    } else if (maxWidth) {
        if (width > *maxWidth)
            return fitInto(width, height, *maxWidth, *maxWidth);
    } else if (maxHeight) {
        if (height > *maxHeight)
            return fitInto(width, height, *maxHeight, *maxHeight);
    }
    return { width, height };
}

std::expected<vips::VImage, DeviceError> openRasterSource(std::string const& path)
{
    if (auto started = ensureVipsStarted(); !started)
        return std::unexpected(started.error());
    try {
        // Through a source rather than new_from_file, which would read "[...]"
        // at the end of a path as load options.
        // The source is opened first: VOption is a raw pointer that would leak
        // if opening threw after it was made.
        auto const source = vips::VSource::new_from_file(path.c_str());
        return vips::VImage::new_from_source(source, "", vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    } catch (vips::VError const& error) {
        return std::unexpected(vipsError(error));
    }
}

namespace {

struct SampledLayout {
    std::uint64_t width {};
    std::uint64_t height {};
    int bands {}; // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
};

// Walks the picture at its printed size, top to bottom: `begin` gets the
// layout, then `row` gets each row's sampled 8-bit pixels (width × bands bytes).
// Only the source rows that are sampled are asked for, in order, so a
// sequentially decoded picture is read once.
template<typename Begin, typename Row>
std::expected<void, DeviceError> walkSampledRows(vips::VImage const& picture, RasterOptions const& options, Begin&& begin,
    Row&& row)
{
    if (auto started = ensureVipsStarted(); !started)
        return std::unexpected(started.error());

    auto const sourceWidth = static_cast<std::uint64_t>(picture.width());
    auto const sourceHeight = static_cast<std::uint64_t>(picture.height());
    auto const [width, height] = rasterSize(sourceWidth, sourceHeight, options);
    // xH and yH are single bytes. Checked from the header alone, before any
    // pixel of such a picture is decoded.
    if (width >= 65536 || height >= 65536)
        return std::unexpected(DeviceError::io("out of range integral type conversion attempted"));

    try {
        vips::VImage const pixels = eightBitChannels(picture);
        auto const sourceBands = static_cast<std::size_t>(pixels.bands());
        // Bands past the fourth (rare multi-band TIFFs) carry nothing printable.
        std::size_t const bands = std::min<std::size_t>(sourceBands, 4);
        begin(SampledLayout { width, height, static_cast<int>(bands) });

        std::vector<std::size_t> columnOffsets(width);
        for (std::uint64_t x = 0; x < width; ++x)
            columnOffsets[x] = static_cast<std::size_t>(sampleIndex(x, sourceWidth, width)) * sourceBands;

        std::vector<std::uint8_t> sampled(width * bands);
        vips::VRegion region = pixels.region();
        for (std::uint64_t y = 0; y < height; ++y) {
            int const sourceRow = static_cast<int>(sampleIndex(y, sourceHeight, height));
            region.prepare(0, sourceRow, static_cast<int>(sourceWidth), 1);
            VipsPel const* const line = region.addr(0, sourceRow);
            std::uint8_t* target = sampled.data();
            for (std::uint64_t x = 0; x < width; ++x, target += bands)
                std::copy_n(line + columnOffsets[x], bands, target);
            row(y, sampled.data());
        }
    } catch (vips::VError const& error) {
        return std::unexpected(vipsError(error));
    }
    return {};
}

}

std::expected<void, DeviceError> appendRasterCommand(std::vector<std::uint8_t>& out, vips::VImage const& picture,
    RasterOptions const& options)
{
    std::size_t const start = out.size();
    SampledLayout layout;
    std::uint64_t bytesPerRow = 0;
    auto const begin = [&](SampledLayout const& sampled) {
        layout = sampled;
        bytesPerRow = (layout.width + 7) / 8;
        out.reserve(start + 8 + bytesPerRow * layout.height);
        out.insert(out.end(), {
                                  0x1D, 0x76, 0x30, static_cast<std::uint8_t>(options.scale()),
                                  static_cast<std::uint8_t>(bytesPerRow & 0xFF), static_cast<std::uint8_t>(bytesPerRow >> 8),
                                  static_cast<std::uint8_t>(layout.height & 0xFF), static_cast<std::uint8_t>(layout.height >> 8),
                              });
        out.resize(start + 8 + bytesPerRow * layout.height, 0);
    };
    auto const packRow = [&](std::uint64_t y, std::uint8_t const* pixels) {
        std::uint8_t* const row = out.data() + start + 8 + y * bytesPerRow;
        for (std::uint64_t x = 0; x < layout.width; ++x) {
            std::uint8_t const* const pixel = pixels + x * static_cast<std::uint64_t>(layout.bands);
            bool dot = false;
            switch (layout.bands) {
            case 1:
                dot = printsDot(pixel[0], pixel[0], pixel[0], 255);
                break;
            case 2:
                dot = printsDot(pixel[0], pixel[0], pixel[0], pixel[1]);
                break;
            case 3:
                dot = printsDot(pixel[0], pixel[1], pixel[2], 255);
                break;
            default:
                dot = printsDot(pixel[0], pixel[1], pixel[2], pixel[3]);
                break;
            }
            if (dot)
                row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
    };
    auto walked = walkSampledRows(picture, options, begin, packRow);
    if (!walked)
        out.resize(start);
    return walked;
}

std::expected<vips::VImage, DeviceError> scaleForRaster(vips::VImage const& picture, RasterOptions const& options)
{
    struct Free {
        void operator()(std::uint8_t* memory) const { std::free(memory); }
    };
    std::unique_ptr<std::uint8_t, Free> memory;
    SampledLayout layout;
    std::size_t rowBytes = 0;
    auto const begin = [&](SampledLayout const& sampled) {
        layout = sampled;
        rowBytes = layout.width * static_cast<std::size_t>(layout.bands);
        memory.reset(static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(1, rowBytes * layout.height))));
        if (!memory)
            throw std::bad_alloc();
    };
    auto const copyRow = [&](std::uint64_t y, std::uint8_t const* pixels) {
        std::copy_n(pixels, rowBytes, memory.get() + y * rowBytes);
    };
    if (auto walked = walkSampledRows(picture, options, begin, copyRow); !walked)
        return std::unexpected(std::move(walked.error()));
    try {
        auto scaled = vips::VImage::new_from_memory_steal(memory.get(), rowBytes * layout.height,
            static_cast<int>(layout.width), static_cast<int>(layout.height), layout.bands, VIPS_FORMAT_UCHAR);
        memory.release(); // now owned by the image
        return scaled.copy(vips::VImage::option()->set("interpretation",
            layout.bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
    } catch (vips::VError const& error) {
        return std::unexpected(vipsError(error));
    }
}

}
