#pragma once

#include "Failure.h"
#include "PictureDecoder.h"

namespace pexolin {

// WebP by libwebp, the same decoder on every Windows edition (the system's
// codec comes only with an optional extension), and the one libvips uses on
// Linux, so a WebP prints the same dots everywhere. An animation prints its
// first frame as shown: on its canvas, transparent around it. As
// decodeRecognisedPicture, for bytes already told to be WebP.
std::expected<SampledPicture, Failure> decodeWebp(std::span<std::uint8_t const> bytes, SampleSize const& sampleSize, PictureBudget& budget);

}
