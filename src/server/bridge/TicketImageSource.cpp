#include "TicketImageSource.h"

#include "Base64.h"
#include "VipsStartup.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

namespace pexolin {

namespace {

using vips::VImage;

struct GFree {
    void operator()(void* p) const { g_free(p); }
};

enum class Depth {
    Eight,
    Sixteen,
    Float,
};

Depth depthOf(VipsBandFormat format)
{
    switch (format) {
    case VIPS_FORMAT_UCHAR:
    case VIPS_FORMAT_CHAR:
        return Depth::Eight;
    case VIPS_FORMAT_USHORT:
    case VIPS_FORMAT_SHORT:
    case VIPS_FORMAT_UINT:
    case VIPS_FORMAT_INT:
        return Depth::Sixteen;
    default:
        return Depth::Float;
    }
}

VImage withoutAlpha(VImage const& image)
{
    if (!image.has_alpha())
        return image;
    return image.extract_band(0, VImage::option()->set("n", image.bands() - 1));
}

// The grey that the black-and-white recipe gives, brightened by 50 and
// stretched by the contrast factor, as an 8-bit value: what decides whether a
// pixel prints.
template<typename Channel>
std::uint8_t brightenedContrastedGrey(Channel r, Channel g, Channel b, double maximum)
{
    double grey;
    if constexpr (std::is_integral_v<Channel>)
        grey = static_cast<double>((2126ull * r + 7152ull * g + 722ull * b) / 10000ull);
    else
        grey = (2126.0 * r + 7152.0 * g + 722.0 * b) / 10000.0;
    double brightened = std::min(grey + 50.0, maximum);
    double contrasted = std::clamp(((brightened / maximum - 0.5) * 1.5625 + 0.5) * maximum, 0.0, maximum);
    if constexpr (std::is_integral_v<Channel>)
        contrasted = std::trunc(contrasted);
    return static_cast<std::uint8_t>(std::lround(contrasted * 255.0 / maximum));
}

template<typename Channel>
void threshold(Channel const* rgb, std::size_t pixels, double maximum, std::uint8_t* rgba)
{
    for (std::size_t i = 0; i < pixels; ++i, rgb += 3, rgba += 4) {
        std::uint8_t const value = brightenedContrastedGrey(rgb[0], rgb[1], rgb[2], maximum) < 129 ? 0 : 255;
        rgba[0] = rgba[1] = rgba[2] = value;
        rgba[3] = 255;
    }
}

// Grey, +50, contrast 1.5625, RGBA8, then red < 129 → opaque black, else
// opaque white. The source's alpha plays no part.
VImage toBlackAndWhite(VImage const& picture)
{
    VImage colour = withoutAlpha(picture);
    std::size_t const pixels = static_cast<std::size_t>(colour.width()) * static_cast<std::size_t>(colour.height());
    auto rgba = std::unique_ptr<std::uint8_t, GFree>(static_cast<std::uint8_t*>(g_malloc(pixels * 4)));

    auto convertAs = [&](VipsInterpretation interpretation, VipsBandFormat format) {
        VImage rgb = colour.colourspace(interpretation).cast(format);
        std::size_t size = 0;
        auto data = std::unique_ptr<void, GFree>(rgb.write_to_memory(&size));
        return data;
    };

    switch (depthOf(colour.format())) {
    case Depth::Eight: {
        // With 8-bit channels the outcome depends on the grey value alone.
        std::array<std::uint8_t, 256> printsWhite {};
        for (unsigned g = 0; g < 256; ++g)
            printsWhite[g] = brightenedContrastedGrey<unsigned>(g, g, g, 255.0) < 129 ? 0 : 255;
        std::uint8_t* out = rgba.get();
        bool const plainGrey = colour.bands() == 1 && colour.format() == VIPS_FORMAT_UCHAR
            && (colour.interpretation() == VIPS_INTERPRETATION_B_W || colour.interpretation() == VIPS_INTERPRETATION_MULTIBAND);
        if (plainGrey) {
            // Decoded pictures are held in memory: read them in place
            // rather than through another full-size copy.
            VImage grey = colour.copy_memory();
            auto const* g = static_cast<std::uint8_t const*>(grey.data());
            for (std::size_t i = 0; i < pixels; ++i, out += 4) {
                out[0] = out[1] = out[2] = printsWhite[g[i]];
                out[3] = 255;
            }
            break;
        }
        bool const plainRgb = colour.bands() == 3 && colour.format() == VIPS_FORMAT_UCHAR && colour.interpretation() == VIPS_INTERPRETATION_sRGB;
        VImage rgb = plainRgb ? colour.copy_memory() : colour.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR).copy_memory();
        auto const* p = static_cast<std::uint8_t const*>(rgb.data());
        for (std::size_t i = 0; i < pixels; ++i, p += 3, out += 4) {
            unsigned grey = (2126u * p[0] + 7152u * p[1] + 722u * p[2]) / 10000u;
            out[0] = out[1] = out[2] = printsWhite[grey];
            out[3] = 255;
        }
        break;
    }
    case Depth::Sixteen: {
        auto data = convertAs(VIPS_INTERPRETATION_RGB16, VIPS_FORMAT_USHORT);
        threshold(static_cast<std::uint16_t const*>(data.get()), pixels, 65535.0, rgba.get());
        break;
    }
    case Depth::Float: {
        auto data = convertAs(VIPS_INTERPRETATION_scRGB, VIPS_FORMAT_FLOAT);
        threshold(static_cast<float const*>(data.get()), pixels, 1.0, rgba.get());
        break;
    }
    }

    VImage result = VImage::new_from_memory_steal(rgba.release(), pixels * 4, colour.width(), colour.height(), 4, VIPS_FORMAT_UCHAR);
    return result.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Every colour channel becomes max(0, value − 400) on the picture's own scale;
// alpha stays. For 8-bit and float pictures that is black wherever there is
// colour, which prints the silhouette of the opaque parts.
VImage lowerColourChannels(VImage const& picture)
{
    VImage colour = withoutAlpha(picture);
    VImage lowered = colour.linear(1.0, -400.0);
    lowered = (lowered < 0.0).ifthenelse(0.0, lowered).cast(picture.format());
    if (picture.has_alpha())
        lowered = lowered.bandjoin(picture.extract_band(picture.bands() - 1));
    return lowered.copy(VImage::option()->set("interpretation", picture.interpretation())).copy_memory();
}

std::string_view stripQuotes(std::string_view text)
{
    while (!text.empty() && text.front() == '"')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '"')
        text.remove_suffix(1);
    return text;
}

std::expected<ResolvedImage, Failure> fromUrl(std::string const& url, ImageDownloader const& download)
{
    auto body = download(url);
    if (!body) {
        auto const& error = body.error();
        return std::unexpected(Failure(error.stage == FetchError::Stage::Send ? "Failed to send request" : "Failed to get bytes",
            Failure(error.detail)));
    }
    auto picture = decodePicture({ reinterpret_cast<std::uint8_t const*>(body->data()), body->size() });
    if (!picture)
        return std::unexpected(Failure("Failed to load image", Failure(picture.error())));
    try {
        return ResolvedImage { url, lowerColourChannels(*picture) };
    } catch (vips::VError const& error) {
        return std::unexpected(Failure("Failed to load image", Failure::from(vipsError(error))));
    }
}

std::expected<ResolvedImage, Failure> fromBase64(std::string_view text, std::size_t index)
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

    std::expected<VImage, std::string> picture;
    {
        auto bytes = decodeBase64(payload);
        if (!bytes)
            return std::unexpected(Failure("Failed to decode base64 data"));
        // The encoded bytes go as soon as the pixels are decoded: a big
        // picture should not be held three times over.
        picture = decodePicture(*bytes);
    }
    if (!picture)
        return std::unexpected(Failure("Failed to load image from base64 data - content may not be a valid image", Failure(picture.error())));
    try {
        return ResolvedImage { "base64_image_" + std::to_string(index), toBlackAndWhite(*picture) };
    } catch (vips::VError const& error) {
        return std::unexpected(Failure("Failed to load image from base64 data - content may not be a valid image", Failure::from(vipsError(error))));
    }
}

}

std::expected<vips::VImage, std::string> decodePicture(std::span<std::uint8_t const> bytes)
{
    if (auto started = ensureVipsStarted(); !started)
        return std::unexpected(started.error().message);
    if (bytes.empty())
        return std::unexpected(std::string("no bytes to decode"));
    try {
        // The loader reads only the header here; pixels come with copy_memory().
        VImage header = VImage::new_from_buffer(bytes.data(), bytes.size(), "",
            VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        std::size_t const needed = static_cast<std::size_t>(header.width()) * static_cast<std::size_t>(header.height())
            * static_cast<std::size_t>(header.bands()) * vips_format_sizeof(header.format());
        if (needed > maxPictureBytes)
            return std::unexpected("a " + std::to_string(header.width()) + " x " + std::to_string(header.height())
                + " picture needs " + std::to_string(needed) + " bytes, more than the 512 MiB allowed");
        return header.copy_memory();
    } catch (vips::VError const& error) {
        return std::unexpected(vipsError(error).message);
    }
}

std::expected<ResolvedImage, Failure> resolveTicketImage(Image const& image, std::size_t index, ImageDownloader const& download)
{
    if (image.url)
        return fromUrl(*image.url, download);
    if (image.base64_data)
        return fromBase64(*image.base64_data, index);
    return std::unexpected(Failure("Image element must have either url or base64_data"));
}

std::expected<TicketImageMap, Failure> resolveTicketImages(std::vector<TicketElement> const& elements, ImageDownloader const& download)
{
    TicketImageMap images;
    for (std::size_t index = 0; index < elements.size(); ++index) {
        auto const* image = std::get_if<Image>(&elements[index]);
        if (!image)
            continue;
        auto resolved = resolveTicketImage(*image, index, download);
        if (!resolved)
            return std::unexpected(std::move(resolved.error()));
        images.insert_or_assign(std::move(resolved->key), std::move(resolved->picture));
    }
    return images;
}

}
