#pragma once

#include "TicketImageSource.h"

#include <cstddef>
#include <string_view>

namespace pexolin {

// The picture in `text` (base64, plain, quoted or a data URL of an image),
// decoded and reduced to black and white; its key is "base64_image_" + index.
// See resolveTicketImage.
std::expected<ResolvedImage, Failure> imageFromBase64(std::string_view text, std::size_t index, PictureCache* cache);

}
