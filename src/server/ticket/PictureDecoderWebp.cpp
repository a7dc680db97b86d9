/*
 * Decodes WebP bytes with libwebp into rows of 8-bit RGBA and hands a RowSampler just the rows it
 * asks for, which fill the returned picture. The header is read first, and its size must pass the
 * cost check and the budget before any pixel buffer exists. Control then splits: animations go
 * through libwebp's animation decoder for their first composed frame, still pictures through a
 * single whole decode. Failures from libwebp and from the size check come back with a "WebP: "
 * prefix.
 */
#include "PictureDecoderWebp.h"

#include "PictureHeaders.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace pexolin {

namespace {

Failure failure(std::string const& reason)
{
    return Failure("WebP: " + reason);
}

Failure failure(VP8StatusCode status)
{
    switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
        return failure("out of memory");
    case VP8_STATUS_NOT_ENOUGH_DATA:
        return failure("the picture is cut short");
    case VP8_STATUS_UNSUPPORTED_FEATURE:
        return failure("the picture uses a feature the decoder lacks");
    default:
        // Other statuses keep their number, so a bitstream error reads "libwebp status 3".
        return failure("the picture cannot be decoded (libwebp status " + std::to_string(static_cast<int>(status)) + ")");
    }
}

// Bytes per RGBA pixel at 8 bits a channel; row strides and buffer sizes both rest on it.
constexpr int bands = 4;

struct AnimDecoderDeleter {
    void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

// The decoder holds the canvas and the previous frame's canvas, and decodes
// each frame beside them (a lossless frame into a picture of its own size).
std::expected<void, Failure> sampleFirstFrame(std::span<std::uint8_t const> bytes, PictureSize source, RowSampler& sampler)
{
    WebPAnimDecoderOptions options;
    // Fails when the libwebp headers and the linked library disagree on their ABI version.
    if (!WebPAnimDecoderOptionsInit(&options))
        return std::unexpected(failure("the decoder cannot be set up"));
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    // Only a view: the decoder reads the caller's bytes in place, so they must outlive it.
    WebPData const data { bytes.data(), bytes.size() };
    std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> const decoder(WebPAnimDecoderNew(&data, &options));
    if (!decoder)
        return std::unexpected(failure("the animation cannot be decoded"));
    WebPAnimInfo info;
    // Row offsets below come from the source size, so a canvas of another size would be read at
    // the wrong places or past its end.
    if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width != source.width || info.canvas_height != source.height)
        return std::unexpected(failure("the animation's canvas differs from its header"));
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    // One call composes the first frame. The canvas belongs to the decoder, so it is sampled while
    // the decoder lives and is not freed here.
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp))
        return std::unexpected(failure("the first frame cannot be decoded"));
    std::size_t const rowBytes = source.width * bands;
    while (auto wanted = sampler.wantedRow())
        sampler.take(canvas + *wanted * rowBytes);
    return {};
}

std::expected<void, Failure> sampleStill(std::span<std::uint8_t const> bytes, PictureSize source, RowSampler& sampler)
{
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config))
        return std::unexpected(failure("the decoder cannot be set up"));
    std::size_t const rowBytes = source.width * bands;
    std::vector<std::uint8_t> pixels(rowBytes * source.height);
    config.output.colorspace = MODE_RGBA;
    // Makes libwebp write into the vector instead of allocating its own output.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = pixels.data();
    config.output.u.RGBA.stride = static_cast<int>(rowBytes);
    config.output.u.RGBA.size = pixels.size();
    VP8StatusCode const status = WebPDecode(bytes.data(), bytes.size(), &config);
    // Runs before the status check so that success and failure both release what libwebp holds;
    // the external pixels stay readable.
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK)
        return std::unexpected(failure(status));
    while (auto wanted = sampler.wantedRow())
        sampler.take(pixels.data() + *wanted * rowBytes);
    return {};
}

}

std::expected<SampledPicture, Failure> decodeWebp(std::span<std::uint8_t const> bytes, SampleSize const& sampleSize, PictureBudget& budget)
{
    WebPBitstreamFeatures features;
    if (VP8StatusCode const status = WebPGetFeatures(bytes.data(), bytes.size(), &features); status != VP8_STATUS_OK)
        return std::unexpected(failure(status));
    // Checked before the casts, which would turn a negative size into a huge one.
    if (features.width <= 0 || features.height <= 0)
        return std::unexpected(failure("the picture has no pixels"));
    PictureSize const source { static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height) };
    if (auto honest = checkDecodedSize(PictureFormat::WebP, bytes, source); !honest)
        return std::unexpected(failure(honest.error().message));
    PictureSize const target = sampleSize(source);
    if (auto unprintable = unprintablePicture(source, target))
        return std::move(*unprintable);

    // A still picture is decoded whole into our buffer; the lossless decoder
    // keeps a picture of its own beside it while it works. An animation's
    // decoder keeps two canvases and the frame it decodes.
    std::size_t const pictureBytes = source.width * source.height * bands;
    // A 1000 by 500 picture takes 2,000,000 bytes, so a still one reserves 4,000,000 and an
    // animation 6,000,000, plus the sampler's share.
    std::size_t const decoderBytes = features.has_animation ? 3 * pictureBytes : 2 * pictureBytes;
    auto reservation = budget.reserve(decoderBytes + RowSampler::bytesFor(target, bands, SampleDepth::Eight));
    if (!reservation)
        return std::unexpected(std::move(reservation.error()));

    SampledPicture picture;
    RowSampler sampler(picture, source, target, bands, SampleDepth::Eight, 255.0);
    auto sampled = features.has_animation ? sampleFirstFrame(bytes, source, sampler) : sampleStill(bytes, source, sampler);
    if (!sampled)
        return std::unexpected(std::move(sampled.error()));
    return picture;
}

}
