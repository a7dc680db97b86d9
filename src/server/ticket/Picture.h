#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pexolin {

// A picture as the raster printer takes it: 8 bits per channel, grey + alpha
// or RGBA, row by row from the top. Pictures made from ticket images are
// already at their printed size, so they stay small whatever the source was.
struct Picture {
    enum class Layout : std::uint8_t {
        GreyAlpha = 2,
        Rgba = 4,
    };

    std::uint32_t width {};
    std::uint32_t height {};
    Layout layout { Layout::Rgba };
    std::vector<std::uint8_t> pixels;

    std::size_t channels() const { return static_cast<std::size_t>(layout); }
    std::size_t byteSize() const { return static_cast<std::size_t>(width) * height * channels(); }
    std::uint8_t const* pixel(std::uint64_t x, std::uint64_t y) const { return pixels.data() + (y * width + x) * channels(); }
};

// Nearest-neighbour sampling: the source index that target index i takes when
// `source` samples are brought to `target`, floor((i + 0.5) × source / target),
// exact in integers. Every per-pixel step commutes with it, so a picture may be
// sampled as early as the decoder allows and still print the same dots.
constexpr std::uint64_t sampleIndex(std::uint64_t i, std::uint64_t source, std::uint64_t target)
{
    return (2 * i + 1) * source / (2 * target);
}

}
