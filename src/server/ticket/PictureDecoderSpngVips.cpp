// PNG is decoded by libspng row by row, which is both faster than libvips'
// libpng path and lets a huge picture stream through a few rows of memory;
// GIF by our own reader (PictureDecoderGif.cpp); the other formats by
// libvips' own loader for each, nothing else.

#include "PictureDecoder.h"

#include "PictureDecoderGif.h"
#include "PictureHeaders.h"
#include "PngImageData.h"
#include "VipsStartup.h"

#include <spng.h>

#include <algorithm>
#include <memory>
#include <new>

namespace pexolin {

namespace {

std::size_t sampleBytes(SampleDepth depth)
{
    return depth == SampleDepth::Eight ? 1 : depth == SampleDepth::Sixteen ? 2 : 4;
}

std::string spngError(int code)
{
    return std::string("PNG: ") + spng_strerror(code);
}

int channelsOf(std::uint8_t colourType)
{
    switch (colourType) {
    case SPNG_COLOR_TYPE_TRUECOLOR:
        return 3;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
        return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
        return 4;
    default:
        return 1;
    }
}

// A 2000 × 2000 RGBA picture; past that, holding every row costs more memory
// than the faster inflate saves time.
constexpr std::size_t wholeImageDataLimit = 16u << 20;

struct SpngFree {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};

std::expected<SampledPicture, Failure> decodePng(std::span<std::uint8_t const> bytes, SampleSize const& sampleSize, PictureBudget& budget)
{
    std::unique_ptr<spng_ctx, SpngFree> context(spng_ctx_new(0));
    if (!context)
        return std::unexpected(Failure("PNG: cannot create a decoder"));
    spng_ctx* png = context.get();
    // Ancillary chunks (text, profiles) are cached whole; a body is at most
    // 64 MiB, so no single chunk can be bigger.
    spng_set_chunk_limits(png, 64u << 20, 16u << 20);
    if (int error = spng_set_png_buffer(png, bytes.data(), bytes.size()))
        return std::unexpected(Failure(spngError(error)));
    spng_ihdr header {};
    if (int error = spng_get_ihdr(png, &header))
        return std::unexpected(Failure(spngError(error)));

    PictureSize const source { header.width, header.height };
    if (auto honest = checkDecodedSize(PictureFormat::Png, bytes, source); !honest)
        return std::unexpected(std::move(honest.error()));
    PictureSize const target = sampleSize(source);
    SampledPicture picture;
    if (auto unprintable = unprintablePicture(source, target))
        return std::move(*unprintable);

    // The narrowest output that keeps every value: grey stays grey, and
    // transparency given by a tRNS chunk becomes an alpha channel.
    spng_trns transparency {};
    bool const hasTrns = spng_get_trns(png, &transparency) == 0;
    int format = SPNG_FMT_RGBA8;
    int bands = 4;
    SampleDepth depth = SampleDepth::Eight;
    if (header.bit_depth == 16)
        depth = SampleDepth::Sixteen;
    if (header.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA) {
        // Its own layout already: grey + alpha, 8 or 16 bits (host order).
        format = SPNG_FMT_PNG;
        bands = 2;
    } else if (header.color_type == SPNG_COLOR_TYPE_GRAYSCALE && !hasTrns) {
        format = depth == SampleDepth::Sixteen ? SPNG_FMT_GA16 : SPNG_FMT_G8;
        bands = depth == SampleDepth::Sixteen ? 2 : 1;
        if (header.bit_depth < 8)
            format = SPNG_FMT_PNG;
    } else if (depth == SampleDepth::Sixteen) {
        format = SPNG_FMT_RGBA16;
    } else if (header.color_type == SPNG_COLOR_TYPE_TRUECOLOR && !hasTrns) {
        format = SPNG_FMT_RGB8;
        bands = 3;
    }

    // Packed grey and palette rows are decoded as they are and expanded only
    // where a row is sampled: a few kilobytes that expand to half a gigabyte
    // cost their inflating, not the expansion.
    if (header.color_type == SPNG_COLOR_TYPE_INDEXED)
        format = SPNG_FMT_PNG;
    bool const packed = format == SPNG_FMT_PNG && header.color_type != SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
    std::size_t const rowBytes = static_cast<std::size_t>(header.width) * static_cast<std::size_t>(bands) * sampleBytes(depth);
    std::size_t const decodedRowBytes = packed ? (static_cast<std::size_t>(header.width) * header.bit_depth + 7) / 8 : rowBytes;
    spng_plte palette {};
    if (header.color_type == SPNG_COLOR_TYPE_INDEXED) {
        if (int error = spng_get_plte(png, &palette))
            return std::unexpected(Failure(spngError(error)));
    }
    auto const expand = [&](std::uint8_t const* packedRow, std::uint8_t* out) {
        unsigned const bits = header.bit_depth;
        unsigned const mask = (1u << bits) - 1;
        for (std::uint32_t x = 0; x < header.width; ++x) {
            std::size_t const bit = static_cast<std::size_t>(x) * bits;
            unsigned const value = (packedRow[bit / 8] >> (8 - bits - bit % 8)) & mask;
            if (header.color_type == SPNG_COLOR_TYPE_GRAYSCALE) {
                out[x] = static_cast<std::uint8_t>(value * 255 / mask);
                continue;
            }
            // An index past the palette shows as opaque black.
            std::uint8_t* pixel = out + 4 * static_cast<std::size_t>(x);
            bool const known = value < palette.n_entries;
            pixel[0] = known ? palette.entries[value].red : 0;
            pixel[1] = known ? palette.entries[value].green : 0;
            pixel[2] = known ? palette.entries[value].blue : 0;
            pixel[3] = hasTrns && value < transparency.n_type3_entries ? transparency.type3_alpha[value] : 255;
        }
    };
    bool const interlaced = header.interlace_method != SPNG_INTERLACE_NONE;

    // Where the rows libspng would give are the file's own unfiltered rows
    // (not interlaced, at most 8 bits a sample, no colour key to turn into
    // alpha), the image data is inflated whole by libdeflate instead, up to a
    // size that keeps the held rows small beside the budget; bigger pictures
    // stream through libspng a row at a time. Anything the fast path does not
    // vouch for goes to libspng as well, which fails on it as it always has.
    bool const colourKey = hasTrns && (header.color_type == SPNG_COLOR_TYPE_GRAYSCALE || header.color_type == SPNG_COLOR_TYPE_TRUECOLOR);
    std::size_t const wholeBytes = PngImageData::bytesFor(decodedRowBytes, header.height);
    if (!interlaced && header.bit_depth <= 8 && !colourKey && wholeBytes <= wholeImageDataLimit) {
        auto reservation = budget.reserve(wholeBytes + (packed ? rowBytes : 0) + RowSampler::bytesFor(target, bands, depth));
        if (!reservation)
            return std::unexpected(std::move(reservation.error()));
        std::size_t const pixelBytes = std::max<std::size_t>(1, channelsOf(header.color_type) * header.bit_depth / 8);
        if (auto data = PngImageData::inflate(bytes, decodedRowBytes, header.height, pixelBytes)) {
            RowSampler sampler(picture, source, target, bands, depth, 255.0);
            std::vector<std::uint8_t> expanded(packed ? rowBytes : 0);
            while (auto wanted = sampler.wantedRow()) {
                std::uint8_t const* decoded = data->row(static_cast<std::uint32_t>(*wanted));
                if (packed)
                    expand(decoded, expanded.data());
                sampler.take(packed ? expanded.data() : decoded);
            }
            return picture;
        }
    }

    // An interlaced picture is complete only after its last pass, so it is
    // decoded whole; otherwise a row, the decoder's two scanlines and its
    // inflate window are all it holds.
    std::size_t const decoderBytes = interlaced ? decodedRowBytes * header.height + rowBytes : rowBytes + decodedRowBytes * 3 + (1u << 20);
    auto reservation = budget.reserve(decoderBytes + RowSampler::bytesFor(target, bands, depth));
    if (!reservation)
        return std::unexpected(std::move(reservation.error()));

    int const flags = format == SPNG_FMT_PNG ? 0 : SPNG_DECODE_TRNS;
    RowSampler sampler(picture, source, target, bands, depth, depth == SampleDepth::Sixteen ? 65535.0 : 255.0);
    if (interlaced) {
        std::size_t size = 0;
        if (int error = spng_decoded_image_size(png, format, &size))
            return std::unexpected(Failure(spngError(error)));
        std::vector<std::uint8_t> whole(size);
        if (int error = spng_decode_image(png, whole.data(), whole.size(), format, flags))
            return std::unexpected(Failure(spngError(error)));
        std::vector<std::uint8_t> expanded(packed ? rowBytes : 0);
        while (auto row = sampler.wantedRow()) {
            std::uint8_t const* decoded = whole.data() + *row * decodedRowBytes;
            if (packed)
                expand(decoded, expanded.data());
            sampler.take(packed ? expanded.data() : decoded);
        }
        return picture;
    }

    if (int error = spng_decode_image(png, nullptr, 0, format, flags | SPNG_DECODE_PROGRESSIVE))
        return std::unexpected(Failure(spngError(error)));
    std::vector<std::uint8_t> row(decodedRowBytes);
    std::vector<std::uint8_t> expanded(packed ? rowBytes : 0);
    for (std::uint64_t y = 0; auto wanted = sampler.wantedRow(); ++y) {
        int const error = spng_decode_row(png, row.data(), row.size());
        if (error != 0 && error != SPNG_EOI)
            return std::unexpected(Failure(spngError(error)));
        if (y == *wanted) {
            if (packed)
                expand(row.data(), expanded.data());
            sampler.take(packed ? expanded.data() : row.data());
        } else if (error == SPNG_EOI)
            return std::unexpected(Failure("PNG: the picture ends early"));
    }
    return picture;
}

bool isPlain(VipsInterpretation interpretation)
{
    return interpretation == VIPS_INTERPRETATION_sRGB || interpretation == VIPS_INTERPRETATION_B_W
        || interpretation == VIPS_INTERPRETATION_MULTIBAND || interpretation == VIPS_INTERPRETATION_RGB16
        || interpretation == VIPS_INTERPRETATION_GREY16;
}

// Brings a loaded picture to grey or sRGB at the depth it came in: 8-bit
// pictures stay 8-bit, deeper integers become 16-bit, the rest float scRGB.
// Still lazy: pixels are computed as rows are asked for.
vips::VImage normalised(vips::VImage picture, SampleDepth& depth)
{
    switch (picture.format()) {
    case VIPS_FORMAT_UCHAR:
    case VIPS_FORMAT_CHAR:
        depth = SampleDepth::Eight;
        if (picture.format() == VIPS_FORMAT_UCHAR && isPlain(picture.interpretation()))
            break;
        if (vips_colourspace_issupported(picture.get_image()))
            picture = picture.colourspace(picture.bands() <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
        picture = picture.cast(VIPS_FORMAT_UCHAR);
        break;
    case VIPS_FORMAT_USHORT:
    case VIPS_FORMAT_SHORT:
    case VIPS_FORMAT_UINT:
    case VIPS_FORMAT_INT:
        depth = SampleDepth::Sixteen;
        if (picture.format() == VIPS_FORMAT_USHORT && isPlain(picture.interpretation()))
            break;
        if (vips_colourspace_issupported(picture.get_image()))
            picture = picture.colourspace(picture.bands() <= 2 ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_RGB16);
        picture = picture.cast(VIPS_FORMAT_USHORT);
        break;
    default:
        depth = SampleDepth::Float;
        picture = picture.colourspace(VIPS_INTERPRETATION_scRGB).cast(VIPS_FORMAT_FLOAT);
        break;
    }
    // Bands past the fourth (rare multi-band TIFFs) carry nothing printable.
    if (picture.bands() > 4)
        picture = picture.extract_band(0, vips::VImage::option()->set("n", 4));
    return picture;
}

struct BlobUnref {
    void operator()(VipsBlob* blob) const { vips_area_unref(VIPS_AREA(blob)); }
};

// `shrink` > 1 has a WebP decoded straight to a size that many times smaller
// (libwebp scales while decoding): a huge still picture never sits whole in
// memory.
vips::VImage load(PictureFormat format, VipsBlob* blob, int shrink = 1)
{
    auto const options = [] { return vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL); };
    switch (format) {
    case PictureFormat::Jpeg:
        return vips::VImage::jpegload_buffer(blob, options());
    case PictureFormat::WebP:
        return vips::VImage::webpload_buffer(blob, shrink > 1 ? options()->set("shrink", shrink) : options());
    case PictureFormat::Tiff:
        return vips::VImage::tiffload_buffer(blob, options());
    case PictureFormat::Bmp:
    case PictureFormat::Ico:
    case PictureFormat::Png: // never here: decoded by libspng
    case PictureFormat::Gif: // never here: decoded by our own reader
        break;
    }
    return vips::VImage::magickload_buffer(blob, options());
}

std::expected<SampledPicture, Failure> decodeWithVips(
    PictureFormat format, std::span<std::uint8_t const> bytes, SampleSize const& sampleSize, PictureBudget& budget)
{
    if (auto started = ensureVipsStarted(); !started)
        return std::unexpected(Failure(started.error().message));
    try {
        // The blob borrows the bytes: the picture is read while they are alive.
        std::unique_ptr<VipsBlob, BlobUnref> blob(vips_blob_new(nullptr, bytes.data(), bytes.size()));
        vips::VImage loaded = load(format, blob.get());
        PictureSize const source { static_cast<std::uint64_t>(loaded.width()), static_cast<std::uint64_t>(loaded.height()) };
        // The loader has read the header only; what it reports is checked
        // too, in case it reads a size the declared one missed.
        if (auto honest = checkDecodedSize(format, bytes, source); !honest)
            return std::unexpected(std::move(honest.error()));
        PictureSize const target = sampleSize(source);
        SampledPicture picture;
        if (auto unprintable = unprintablePicture(source, target))
            return std::move(*unprintable);

        if (format == PictureFormat::WebP) {
            std::uint64_t const shrink = std::min(
                source.width / std::max<std::uint64_t>(target.width, 1), source.height / std::max<std::uint64_t>(target.height, 1));
            if (shrink > 1)
                loaded = load(format, blob.get(), static_cast<int>(std::min<std::uint64_t>(shrink, 1024)));
        }
        PictureSize const decoded { static_cast<std::uint64_t>(loaded.width()), static_cast<std::uint64_t>(loaded.height()) };

        // These loaders may hold the whole decoded picture (a TIFF decoder a
        // whole tile, however much larger than the picture); ImageMagick holds
        // it once more at 16 bits per channel of RGBA.
        std::uint64_t heldPixels = decoded.width * decoded.height;
        if (format == PictureFormat::Tiff)
            heldPixels = std::max(heldPixels, declaredPixels(format, bytes).value_or(0));
        std::size_t decoderBytes = heldPixels * static_cast<std::size_t>(loaded.bands()) * vips_format_sizeof(loaded.format());
        if (format == PictureFormat::Bmp || format == PictureFormat::Ico)
            decoderBytes += heldPixels * 8;
        SampleDepth depth {};
        vips::VImage const pixels = normalised(loaded, depth);
        int const bands = pixels.bands();
        auto reservation = budget.reserve(decoderBytes + RowSampler::bytesFor(target, bands, depth));
        if (!reservation)
            return std::unexpected(std::move(reservation.error()));

        // libvips keeps alpha on the 0…255 scale for float pictures too.
        double const alphaMaximum = depth == SampleDepth::Sixteen ? 65535.0 : 255.0;
        RowSampler sampler(picture, decoded, target, bands, depth, alphaMaximum);
        vips::VRegion region = pixels.region();
        while (auto row = sampler.wantedRow()) {
            int const y = static_cast<int>(*row);
            region.prepare(0, y, static_cast<int>(decoded.width), 1);
            sampler.take(region.addr(0, y));
        }
        picture.source = source;
        return picture;
    } catch (vips::VError const& error) {
        return std::unexpected(Failure(vipsError(error).message));
    }
}

}

std::expected<SampledPicture, Failure> decodeRecognisedPicture(
    PictureFormat format, std::span<std::uint8_t const> bytes, SampleSize const& sampleSize, PictureBudget& budget)
{
    if (format == PictureFormat::Png)
        return decodePng(bytes, sampleSize, budget);
    if (format == PictureFormat::Gif)
        return decodeGif(bytes, sampleSize, budget);
    return decodeWithVips(format, bytes, sampleSize, budget);
}

}
