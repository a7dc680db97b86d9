#pragma once

#include "Failure.h"
#include "PictureDecoder.h"

namespace pexolin {

// Decodes the first frame of a GIF onto its canvas (the logical screen grown
// to the frame) as libvips' loader does, as 8-bit RGBA: transparent where the
// frame's transparent index is, and outside the frame when it has one (opaque
// black when it has none); rows the data never reaches are transparent.
// Sampled as decodeSampledPicture does and within `budget`. Indices past the
// colour table show as opaque black.
std::expected<SampledPicture, Failure> decodeGif(std::span<std::uint8_t const> bytes, SampleSize const& sampleSize, PictureBudget& budget);

}
