#pragma once

#include "PictureDecoder.h"

namespace pexolin {

// Decodes the first frame of a GIF onto its canvas (the logical screen grown
// to the frame) as libvips' loader does: 8-bit RGBA, transparent outside the
// frame and where the frame's transparent index is, or RGB with the canvas
// outside the frame black when the frame has no transparent index; sampled as decodeSampledPicture does and
// within `budget`. Indices past the colour table show as opaque black; rows
// the data never reaches are left like the canvas outside the frame.
std::expected<SampledPicture, std::string> decodeGif(
    std::span<std::uint8_t const> bytes, SampleSize const& sampleSize, PictureBudget& budget);

}
