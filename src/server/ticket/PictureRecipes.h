#pragma once

// What a picture becomes before it prints, by where it came from. Pure pixel
// work on pictures already sampled to their printed size.

#include "Picture.h"
#include "PictureDecoder.h"

namespace pexolin {

// The recipe for downloaded pictures: every colour channel lowered by 400 on
// the picture's own scale, alpha kept, then 8 bits per channel.
Picture lowerColourChannels(SampledPicture sampled);

// The recipe for base64 pictures: grey, +50, contrast 1.5625, then grey below
// 129 → opaque black, else opaque white. The source's alpha plays no part.
Picture toBlackAndWhite(SampledPicture const& sampled);

}
