#pragma once

#include "TicketImageSource.h"

#include <string>

namespace pexolin {

// The picture at `url`, downloaded (or kept in `cache` and revalidated),
// decoded and its colour channels lowered; its key is the url. See
// resolveTicketImage.
std::expected<ResolvedImage, Failure> imageFromUrl(std::string const& url, ImageDownloader const& download, PictureCache* cache);

}
