#include "TicketImageSource.h"

#include "Base64.h"
#include "TicketRenderer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <type_traits>

namespace pexolin {

namespace {

// Walks every sampled pixel: `visit(index, channels)` gets a pointer to its
// bands as values of the picture's own depth (const when the picture is).
template<typename Sampled, typename Visit>
void forEachPixel(Sampled& picture, Visit&& visit)
{
    std::size_t const pixels = static_cast<std::size_t>(picture.width) * picture.height;
    std::size_t const bands = static_cast<std::size_t>(picture.bands);
    auto walk = [&]<typename Channel>(std::type_identity<Channel>) {
        using Pointer = std::conditional_t<std::is_const_v<Sampled>, Channel const*, Channel*>;
        auto sample = reinterpret_cast<Pointer>(picture.samples.data());
        for (std::size_t i = 0; i < pixels; ++i, sample += bands)
            visit(i, sample);
    };
    switch (picture.depth) {
    case SampleDepth::Eight:
        walk(std::type_identity<std::uint8_t> {});
        break;
    case SampleDepth::Sixteen:
        walk(std::type_identity<std::uint16_t> {});
        break;
    case SampleDepth::Float:
        walk(std::type_identity<float> {});
        break;
    }
}

// The grey that the black-and-white recipe gives, brightened by 50 and
// stretched by the contrast factor, as an 8-bit value: what decides whether a
// pixel prints.
template<typename Channel>
std::uint8_t brightenedContrastedGrey(Channel r, Channel g, Channel b, double maximum)
{
    double grey;
    if constexpr (std::is_integral_v<Channel>)
        // The whole grey, as the raster step computes it for a pixel.
        // NOLINTNEXTLINE(bugprone-integer-division)
        grey = static_cast<double>((2126ull * r + 7152ull * g + 722ull * b) / 10000ull);
    else
        grey = (2126.0 * r + 7152.0 * g + 722.0 * b) / 10000.0;
    double brightened = std::min(grey + 50.0, maximum);
    double contrasted = std::clamp(((brightened / maximum - 0.5) * 1.5625 + 0.5) * maximum, 0.0, maximum);
    if constexpr (std::is_integral_v<Channel>)
        contrasted = std::trunc(contrasted);
    return static_cast<std::uint8_t>(std::lround(contrasted * 255.0 / maximum));
}

}

Picture toBlackAndWhite(SampledPicture const& sampled)
{
    Picture picture;
    picture.width = sampled.width;
    picture.height = sampled.height;
    picture.layout = Picture::Layout::GreyAlpha;
    if (!sampled.hasPixels())
        return picture;
    picture.pixels.resize(picture.byteSize());
    bool const colour = sampled.bands >= 3;
    double const maximum = sampled.depth == SampleDepth::Eight ? 255.0 : sampled.depth == SampleDepth::Sixteen ? 65535.0 : 1.0;

    // With 8-bit channels the outcome depends on the grey value alone.
    std::array<std::uint8_t, 256> printsWhite {};
    for (unsigned g = 0; g < 256; ++g)
        printsWhite[g] = brightenedContrastedGrey<unsigned>(g, g, g, 255.0) < 129 ? 0 : 255;

    std::uint8_t* out = picture.pixels.data();
    forEachPixel(sampled, [&](std::size_t i, auto const* p) {
        using Channel = std::remove_cvref_t<decltype(*p)>;
        std::uint8_t value;
        if constexpr (std::is_same_v<Channel, std::uint8_t>) {
            unsigned const grey = colour ? (2126u * p[0] + 7152u * p[1] + 722u * p[2]) / 10000u : p[0];
            value = printsWhite[grey];
        } else if constexpr (std::is_same_v<Channel, std::uint16_t>) {
            Channel const r = p[0], g = colour ? p[1] : p[0], b = colour ? p[2] : p[0];
            value = brightenedContrastedGrey<unsigned>(r, g, b, maximum) < 129 ? 0 : 255;
        } else {
            Channel const r = p[0], g = colour ? p[1] : p[0], b = colour ? p[2] : p[0];
            value = brightenedContrastedGrey<float>(r, g, b, maximum) < 129 ? 0 : 255;
        }
        out[2 * i] = value;
        out[2 * i + 1] = 255;
    });
    return picture;
}

// For 8-bit and float pictures the lowering leaves black wherever there is
// colour, which prints the silhouette of the opaque parts.
Picture lowerColourChannels(SampledPicture sampled)
{
    bool const hasAlpha = sampled.bands == 2 || sampled.bands == 4;
    std::size_t const colours = hasAlpha ? static_cast<std::size_t>(sampled.bands) - 1 : static_cast<std::size_t>(sampled.bands);
    if (sampled.hasPixels()) {
        forEachPixel(sampled, [&](std::size_t, auto* p) {
            using Channel = std::remove_cvref_t<decltype(*p)>;
            for (std::size_t c = 0; c < colours; ++c)
                p[c] = static_cast<Channel>(std::max<double>(0.0, static_cast<double>(p[c]) - 400.0));
        });
    }
    return eightBitPicture(sampled);
}

namespace {

std::string_view stripQuotes(std::string_view text)
{
    while (!text.empty() && text.front() == '"')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '"')
        text.remove_suffix(1);
    return text;
}

std::span<std::uint8_t const> bytesOf(std::string_view text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

// The picture `recipe` makes of `input`, from the cache when it was made
// before. `decode` turns the input into the picture or the failure to report.
template<typename Decode>
std::expected<SharedPicture, Failure> madePicture(PictureCache* cache, PictureRecipe recipe, std::string_view input, Decode&& decode)
{
    auto const key = cache ? cache->keyFor(recipe, bytesOf(input)) : std::nullopt;
    if (key) {
        if (auto kept = cache->find(*key))
            return kept;
    }
    std::expected<Picture, Failure> made = decode();
    if (!made)
        return std::unexpected(std::move(made.error()));
    auto picture = std::make_shared<Picture const>(std::move(*made));
    if (key)
        cache->keep(*key, picture);
    return picture;
}

std::expected<SharedPicture, Failure> pictureOfBody(std::string const& body, PictureCache* cache)
{
    return madePicture(cache, PictureRecipe::LoweredColours, body, [&]() -> std::expected<Picture, Failure> {
        auto picture = decodeTicketPicture(bytesOf(body));
        if (!picture)
            return std::unexpected(Failure("Failed to load image", Failure(picture.error())));
        return lowerColourChannels(std::move(*picture));
    });
}

Failure downloadFailure(FetchError const& error)
{
    return Failure(error.stage == FetchError::Stage::Send ? "Failed to send request" : "Failed to get bytes", Failure(error.detail));
}

std::expected<ResolvedImage, Failure> fromUrl(std::string const& url, ImageDownloader const& download, PictureCache* cache)
{
    using Clock = std::chrono::system_clock;
    if (!cache) {
        auto reply = download(url, {});
        if (!reply)
            return std::unexpected(downloadFailure(reply.error()));
        auto picture = pictureOfBody(reply->body, nullptr);
        if (!picture)
            return std::unexpected(std::move(picture.error()));
        return ResolvedImage { url, **picture };
    }

    auto kept = cache->findDownload(url);
    if (kept && isFresh(kept->response, Clock::now()))
        return ResolvedImage { url, *kept->picture };

    auto requestTime = Clock::now();
    auto reply = download(url, kept ? conditionalRequestHeaders(kept->response) : HttpHeaders {});
    if (!reply)
        return std::unexpected(downloadFailure(reply.error()));
    auto responseTime = Clock::now();
    if (kept && reply->status == 304) {
        // A 304 from another address says nothing about the kept picture.
        if (!reply->redirected && describes(reply->headers, kept->response)) {
            if (auto updated = updatedResponse(kept->response, reply->headers, requestTime, responseTime))
                cache->keepDownload(url, { std::move(*updated), kept->picture });
            else
                cache->forgetDownload(url);
            return ResolvedImage { url, *kept->picture };
        }
        // Not the kept picture's validators, or not its address: ask for the
        // picture itself.
        cache->forgetDownload(url);
        requestTime = Clock::now();
        reply = download(url, {});
        if (!reply)
            return std::unexpected(downloadFailure(reply.error()));
        responseTime = Clock::now();
    }

    auto picture = pictureOfBody(reply->body, cache);
    if (!picture) {
        cache->forgetDownload(url);
        return std::unexpected(std::move(picture.error()));
    }
    // Whatever came now replaces what was kept: a newer response that may not
    // be kept leaves nothing to reuse.
    if (auto storable = storableResponse(*reply, requestTime, responseTime))
        cache->keepDownload(url, { std::move(*storable), *picture });
    else
        cache->forgetDownload(url);
    return ResolvedImage { url, **picture };
}

std::expected<ResolvedImage, Failure> fromBase64(std::string_view text, std::size_t index, PictureCache* cache)
{
    text = stripQuotes(text);
    std::string_view payload = text;
    if (auto comma = text.find(','); comma != std::string_view::npos) {
        if (text.find(',', comma + 1) != std::string_view::npos)
            return std::unexpected(Failure("Invalid data URL format"));
        std::string_view header = text.substr(0, comma);
        if (!header.starts_with("data:image/"))
            return std::unexpected(Failure("Data URL does not contain an image. MIME type: " + std::string(header)));
        payload = text.substr(comma + 1);
    }

    auto picture = madePicture(cache, PictureRecipe::BlackAndWhite, text, [&]() -> std::expected<Picture, Failure> {
        std::expected<SampledPicture, std::string> sampled;
        {
            auto bytes = decodeBase64(payload);
            if (!bytes)
                return std::unexpected(Failure("Failed to decode base64 data"));
            // The encoded bytes go as soon as the pixels are decoded.
            sampled = decodeTicketPicture(*bytes);
        }
        if (!sampled)
            return std::unexpected(
                Failure("Failed to load image from base64 data - content may not be a valid image", Failure(sampled.error())));
        return toBlackAndWhite(*sampled);
    });
    if (!picture)
        return std::unexpected(std::move(picture.error()));
    return ResolvedImage { base64ImageKey(index), **picture };
}

}

std::expected<SampledPicture, std::string> decodeTicketPicture(std::span<std::uint8_t const> bytes)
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
    if (image.url)
        return fromUrl(*image.url, download, cache);
    if (image.base64_data)
        return fromBase64(*image.base64_data, index, cache);
    return std::unexpected(Failure("Image element must have either url or base64_data"));
}

std::expected<TicketImageMap, Failure> resolveTicketImages(
    std::vector<TicketElement> const& elements, ImageDownloader const& download, PictureCache* cache)
{
    TicketImageMap images;
    std::size_t held = 0;
    for (std::size_t index = 0; index < elements.size(); ++index) {
        auto const* image = std::get_if<Image>(&elements[index]);
        if (!image)
            continue;
        auto resolved = resolveTicketImage(*image, index, download, cache);
        if (!resolved)
            return std::unexpected(std::move(resolved.error()));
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
