/*
 * Gathers the pictures a ticket needs before it is rendered: each image element is sent down the
 * url or the base64 path, and the key and picture that come back go into one map. The downloader
 * and the cache are handed through to those paths, and a running size total spans the whole walk.
 * Decoding samples to the size computed from the ticket's own raster options.
 */
#include "TicketImageSource.h"

#include "InlineImageSource.h"
#include "TicketRenderer.h"
#include "UrlImageSource.h"

namespace pexolin {

std::expected<SampledPicture, Failure> decodeTicketPicture(std::span<std::uint8_t const> bytes)
{
    // Sampled straight to the printed size: the per-pixel steps after it give
    // the same dots as on the full picture, at a fraction of the work.
    auto const printedSize = [](PictureSize source) {
        auto const [width, height] = rasterSize(source.width, source.height, ticketImageOptions());
        return PictureSize { width, height };
    };
    return decodeSampledPicture(bytes, printedSize, PictureBudget::process());
}

ImageDownloader httpDownloader(FetchLimits limits)
{
    return [limits](std::string const& url, HttpHeaders const& requestHeaders) { return httpGet(url, limits, requestHeaders); };
}

std::expected<ResolvedImage, Failure> resolveTicketImage(
    Image const& image, std::size_t index, ImageDownloader const& download, PictureCache* cache)
{
    // Presence decides, not content: when both fields are set, base64_data is ignored, even if the
    // download then fails.
    if (image.url)
        return imageFromUrl(*image.url, download, cache);
    if (image.base64_data)
        return imageFromBase64(*image.base64_data, index, cache);
    return std::unexpected(Failure("Image element must have either url or base64_data"));
}

std::expected<TicketImageMap, Failure> resolveTicketImages(
    std::vector<TicketElement> const& elements, ImageDownloader const& download, PictureCache* cache)
{
    TicketImageMap images;
    std::size_t held = 0;
    // The index counts all elements, not just images: in text, image, text, image the base64 keys
    // end in 1 and 3.
    for (std::size_t index = 0; index < elements.size(); ++index) {
        auto const* image = std::get_if<Image>(&elements[index]);
        if (!image)
            continue;
        auto resolved = resolveTicketImage(*image, index, download, cache);
        if (!resolved)
            return std::unexpected(std::move(resolved.error()));
        // A url used twice counts twice here, though the map keeps one picture for it.
        held += resolved->picture.pixels.size();
        if (held > maxRequestPictureBytes)
            return std::unexpected(
                Failure(image->url ? "Failed to load image" : "Failed to load image from base64 data - content may not be a valid image",
                    Failure("the pictures of this ticket need more than " + std::to_string(maxRequestPictureBytes) + " bytes")));
        images.insert_or_assign(std::move(resolved->key), std::move(resolved->picture));
    }
    return images;
}

}
