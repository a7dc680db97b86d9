#include "PictureRecipes.h"

#include <algorithm>
#include <array>
#include <cmath>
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

}
