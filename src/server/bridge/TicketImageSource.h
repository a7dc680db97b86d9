#pragma once

#include "Failure.h"
#include "HttpFetch.h"
#include "PictureCache.h"
#include "PictureDecoder.h"
#include "PictureRecipes.h"
#include "Records.h"
#include "TicketImageMap.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace pexolin {

// The printed pictures of one request together may hold at most this much.
// Wide pictures print at most 144 × 144 dots, but narrow ones may be tens of
// thousands of dots tall.
inline constexpr std::size_t maxRequestPictureBytes = 256ull * 1024 * 1024;

// One GET of `url` with `requestHeaders` added (the seam httpGet fills).
using ImageDownloader = std::function<std::expected<FetchedResponse, FetchError>(std::string const& url, HttpHeaders const& requestHeaders)>;

// Downloads with httpGet within `limits`.
ImageDownloader httpDownloader(FetchLimits limits);

struct ResolvedImage {
    std::string key;
    Picture picture;
};

// Turns one image element (at `index` in the ticket) into its key and the
// picture the renderer prints, already at its printed size:
// - `url` given (even empty): downloaded; every colour channel lowered by 400
//   on the picture's own scale, alpha kept, so 8-bit pictures print as the
//   silhouette of their opaque parts. Key: the url. Whatever the status, the
//   body is the picture; but with `cache`, a kept 200 response is reused
//   while fresh and asked about (If-None-Match, If-Modified-Since) once
//   stale, and a 304 reuses its picture.
// - else `base64_data` (plain, quoted or a data URL): decoded, then reduced to
//   opaque black or white. Key: "base64_image_" + index.
// With `cache`, a picture made before from the same bytes by the same recipe
// is reused without decoding; the dots are the same either way.
// Blocking (downloads, decoding); run it off the server threads.
std::expected<ResolvedImage, Failure> resolveTicketImage(
    Image const& image, std::size_t index, ImageDownloader const& download, PictureCache* cache = &PictureCache::process());

// Resolves every image element of the ticket in order into a map (a later
// picture with the same key replaces the earlier one). The first failure ends
// the walk and is returned; so does a picture that takes the request's
// pictures past maxRequestPictureBytes, with its source's decode message.
std::expected<TicketImageMap, Failure> resolveTicketImages(
    std::vector<TicketElement> const& elements, ImageDownloader const& download, PictureCache* cache = &PictureCache::process());

// Decodes picture bytes (PNG, JPEG, GIF, WebP, TIFF, BMP or ICO, told by their
// leading bytes) sampled to the size a ticket prints them at, within the
// process's picture budget. The error text is for diagnosis only.
std::expected<SampledPicture, Failure> decodeTicketPicture(std::span<std::uint8_t const> bytes);

}
