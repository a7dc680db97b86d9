#pragma once

#include "Failure.h"
#include "HttpFetch.h"
#include "Records.h"
#include "TicketImageMap.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <vips/vips8>

namespace pexolin {

// One decoded picture may take at most this much memory; larger ones are
// refused from their header, before any pixel is decoded.
inline constexpr std::size_t maxPictureBytes = 512ull * 1024 * 1024;

using ImageDownloader = std::function<std::expected<std::string, FetchError>(std::string const& url)>;

struct ResolvedImage {
    std::string key;
    vips::VImage picture;
};

// Turns one image element (at `index` in the ticket) into its key and the
// picture the renderer prints:
// - `url` given (even empty): downloaded; every colour channel lowered by 400
//   on the picture's own scale, alpha kept, so 8-bit pictures print as the
//   silhouette of their opaque parts. Key: the url.
// - else `base64_data` (plain, quoted or a data URL): decoded, then reduced to
//   opaque black or white RGBA. Key: "base64_image_" + index.
// Blocking (downloads, decoding); run it off the server threads.
std::expected<ResolvedImage, Failure> resolveTicketImage(Image const& image, std::size_t index, ImageDownloader const& download);

// Resolves every image element of the ticket in order into a map (a later
// picture with the same key replaces the earlier one). The first failure ends
// the walk and is returned.
std::expected<TicketImageMap, Failure> resolveTicketImages(std::vector<TicketElement> const& elements, ImageDownloader const& download);

// Decodes picture bytes of any format libvips recognises from the bytes
// themselves, within the memory budget. The picture is held in memory and
// does not refer to `bytes` afterwards. The error text is for diagnosis only.
std::expected<vips::VImage, std::string> decodePicture(std::span<std::uint8_t const> bytes);

}
