#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pexolin {

// A strip of paper as dots, row by row from the top, one byte per dot
// (1 = printed, 0 = blank paper).
struct PreviewCanvas {
    unsigned width {};
    unsigned height {};
    std::vector<std::uint8_t> dots;

    std::uint8_t dot(unsigned x, unsigned y) const { return dots[static_cast<std::size_t>(y) * width + x]; }
    std::uint8_t* row(unsigned y) { return dots.data() + static_cast<std::size_t>(y) * width; }

    // Adds blank rows below until the strip is at least `rows` tall.
    void extendTo(unsigned rows)
    {
        if (rows <= height)
            return;
        dots.resize(static_cast<std::size_t>(rows) * width, 0);
        height = rows;
    }

    bool operator==(PreviewCanvas const&) const = default;
};

}
