// Pictures sent inside the request: base64, plain, quoted or as a data URL.

#include "InlineImageSource.h"

#include "Base64.h"
#include "PictureMaking.h"
#include "PictureRecipes.h"
#include "TicketRenderer.h"

namespace pexolin {

namespace {

// Removes every quote at both ends, not just one pair; text made of quotes alone becomes empty.
std::string_view stripQuotes(std::string_view text)
{
    while (!text.empty() && text.front() == '"')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '"')
        text.remove_suffix(1);
    return text;
}

}

// The whole stripped text, data URL header included, goes to madePicture, while only the payload
// is decoded. The lambda refers to local variables, so it must run before this function returns.
std::expected<ResolvedImage, Failure> imageFromBase64(std::string_view text, std::size_t index, PictureCache* cache)
{
    text = stripQuotes(text);
    std::string_view payload = text;
    // Base64 has no comma, so a comma marks a data URL, and a second one makes it malformed.
    // "data:image/png;base64,AAAA" splits into its header and "AAAA".
    if (auto comma = text.find(','); comma != std::string_view::npos) {
        if (text.find(',', comma + 1) != std::string_view::npos)
            return std::unexpected(Failure("Invalid data URL format"));
        std::string_view header = text.substr(0, comma);
        // Only the start of the header is checked; the payload is decoded as base64 whatever
        // follows the image type.
        if (!header.starts_with("data:image/"))
            return std::unexpected(Failure("Data URL does not contain an image. MIME type: " + std::string(header)));
        payload = text.substr(comma + 1);
    }

    auto picture = madePicture(cache, PictureRecipe::BlackAndWhite, text, [&]() -> std::expected<Picture, Failure> {
        std::expected<SampledPicture, Failure> sampled;
        {
            auto bytes = decodeBase64(payload);
            if (!bytes)
                return std::unexpected(Failure("Failed to decode base64 data"));
            // The encoded bytes go as soon as the pixels are decoded.
            sampled = decodeTicketPicture(*bytes);
        }
        if (!sampled)
            return std::unexpected(
                Failure("Failed to load image from base64 data - content may not be a valid image", std::move(sampled.error())));
        return toBlackAndWhite(*sampled);
    });
    if (!picture)
        return std::unexpected(std::move(picture.error()));
    return ResolvedImage { base64ImageKey(index), **picture };
}

}
