#pragma once

#include "Failure.h"
#include "Picture.h"
#include "PictureBudget.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pexolin {

// The formats a ticket picture may come in, told by their leading bytes. No
// other decoder is ever handed client bytes: vector, document and camera
// formats bring parsers far larger than a receipt logo is worth.
enum class PictureFormat {
    Png,
    Jpeg,
    Gif,
    WebP,
    Tiff,
    Bmp,
    Ico,
};

std::optional<PictureFormat> recognisePictureFormat(std::span<std::uint8_t const> bytes);

enum class SampleDepth : std::uint8_t {
    Eight,   // 0…255
    Sixteen, // 0…65535
    Float,   // colour 0…1, alpha 0…alphaMaximum
};

struct PictureSize {
    std::uint64_t width {};
    std::uint64_t height {};
    bool operator==(PictureSize const&) const = default;
};

// A decoded picture sampled (nearest neighbour, see sampleIndex) to a size the
// caller chose, its channels at the depth the decoder produced: 1 grey,
// 2 grey + alpha, 3 RGB or 4 RGBA, in sRGB or plain grey.
struct SampledPicture {
    PictureSize source;
    std::uint32_t width {};
    std::uint32_t height {};
    int bands {};
    SampleDepth depth { SampleDepth::Eight };
    double alphaMaximum { 255 };
    // width × height × bands values of uint8_t, uint16_t or float.
    std::vector<std::uint8_t> samples;

    std::size_t bytesPerSample() const { return depth == SampleDepth::Eight ? 1 : depth == SampleDepth::Sixteen ? 2 : 4; }
    bool hasPixels() const { return !samples.empty(); }
};

// For decoder implementations: builds a SampledPicture from source rows handed
// over top to bottom, keeping only the rows and columns that are sampled.
class RowSampler {
public:
    // Bytes the sampled picture and the sampler's tables take; count them
    // before constructing.
    static std::size_t bytesFor(PictureSize target, int bands, SampleDepth depth);

    // Gives `out` its layout and allocates its samples.
    RowSampler(SampledPicture& out, PictureSize source, PictureSize target, int bands, SampleDepth depth, double alphaMaximum);

    // The next source row the picture needs, or none once it is complete.
    std::optional<std::uint64_t> wantedRow() const;
    // Takes source row wantedRow(): source.width × bands samples.
    void take(std::uint8_t const* row);

private:
    SampledPicture& m_out;
    PictureSize m_source;
    std::size_t m_sampleBytes;
    std::vector<std::size_t> m_columnOffsets;
    std::uint64_t m_nextRow { 0 };
};

// Chooses the sampled size from the source's size, read from the header.
using SampleSize = std::function<PictureSize(PictureSize source)>;

// Sizes at or beyond this in either direction cannot be printed; such a
// picture comes back with its size and no pixels, without being decoded.
inline constexpr std::uint64_t unprintableLength = 65536;

// Decodes `bytes` (one of the formats above) and samples it to
// `sampleSize(source)` while rows leave the decoder, so the full picture is
// held only where the format forces the decoder to hold it. Every buffer is
// counted against `budget` before it is allocated; running out of memory is a
// failure, never an abort. Blocking; thread-safe. The error text is for
// diagnosis only.
std::expected<SampledPicture, Failure> decodeSampledPicture(
    std::span<std::uint8_t const> bytes, SampleSize const& sampleSize, PictureBudget& budget);

// For decoder implementations, one per platform: decodes bytes already told
// to be `format`, as decodeSampledPicture does.
std::expected<SampledPicture, Failure> decodeRecognisedPicture(
    PictureFormat format, std::span<std::uint8_t const> bytes, SampleSize const& sampleSize, PictureBudget& budget);

// For decoder implementations: the picture to hand back, sized but without
// pixels and undecoded, when `target` cannot be printed; none otherwise.
std::optional<SampledPicture> unprintablePicture(PictureSize source, PictureSize target);

// The sampled picture with 8 bits per channel, as the printer takes it: 16-bit
// values keep their high byte, float colour is encoded as sRGB. A picture
// without pixels (unprintable) keeps its size and stays without pixels.
Picture eightBitPicture(SampledPicture const& sampled);

}
