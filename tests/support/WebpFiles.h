#pragma once

// WebP files written bit by bit, so a test knows their pixels without an
// encoder. The lossless stream uses no transform and no colour cache, and each
// channel gets a prefix code of one or two symbols (no bits or one bit a
// pixel): every channel of the picture may take at most two values.

#include "HostilePictures.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace pexolin::test {

struct Rgba {
    std::uint8_t r, g, b, a;
    bool operator==(Rgba const&) const = default;
};

namespace webp {

// Bits least significant first, as the lossless stream reads them.
class BitWriter {
public:
    void put(std::uint32_t value, int bits)
    {
        for (int i = 0; i < bits; ++i) {
            if (m_used == 0)
                m_bytes.push_back('\0');
            if ((value >> i) & 1)
                m_bytes.back() = static_cast<char>(m_bytes.back() | (1 << m_used));
            m_used = (m_used + 1) % 8;
        }
    }
    std::string const& bytes() const { return m_bytes; }

private:
    std::string m_bytes;
    int m_used { 0 };
};

// A simple prefix code for the values a channel takes: the lower value is
// code 0, the higher code 1.
class TwoSymbolCode {
public:
    explicit TwoSymbolCode(std::set<std::uint8_t> const& values)
        : m_values(values.begin(), values.end())
    {
        if (m_values.empty() || m_values.size() > 2)
            throw std::invalid_argument("a channel of the lossless fixture takes one or two values");
    }
    void writeCode(BitWriter& out) const
    {
        out.put(1, 1); // simple code
        out.put(static_cast<std::uint32_t>(m_values.size() - 1), 1);
        bool const small = m_values[0] < 2;
        out.put(small ? 0 : 1, 1);
        out.put(m_values[0], small ? 1 : 8);
        if (m_values.size() == 2)
            out.put(m_values[1], 8);
    }
    void writeValue(BitWriter& out, std::uint8_t value) const
    {
        if (m_values.size() == 2)
            out.put(value == m_values[1] ? 1 : 0, 1);
    }

private:
    std::vector<std::uint8_t> m_values;
};

}

// The VP8L chunk of a lossless picture, pixels row by row.
inline std::string losslessChunk(std::uint32_t width, std::uint32_t height, std::vector<Rgba> const& pixels)
{
    using webp::TwoSymbolCode;
    std::array<std::set<std::uint8_t>, 4> values;
    for (auto const& p : pixels) {
        values[0].insert(p.g);
        values[1].insert(p.r);
        values[2].insert(p.b);
        values[3].insert(p.a);
    }
    bool const alpha = std::any_of(pixels.begin(), pixels.end(), [](Rgba const& p) { return p.a != 0xFF; });
    webp::BitWriter out;
    out.put(0x2F, 8);
    out.put(width - 1, 14);
    out.put(height - 1, 14);
    out.put(alpha ? 1 : 0, 1);
    out.put(0, 3); // version
    out.put(0, 1); // no transform
    out.put(0, 1); // no colour cache
    out.put(0, 1); // one set of prefix codes for the whole picture
    std::array<TwoSymbolCode, 4> const codes { TwoSymbolCode(values[0]), TwoSymbolCode(values[1]), TwoSymbolCode(values[2]),
        TwoSymbolCode(values[3]) };
    for (auto const& code : codes)
        code.writeCode(out);
    TwoSymbolCode({ 0 }).writeCode(out); // distances: never used
    for (auto const& p : pixels) {
        codes[0].writeValue(out, p.g);
        codes[1].writeValue(out, p.r);
        codes[2].writeValue(out, p.b);
        codes[3].writeValue(out, p.a);
    }
    return hostile::riffChunk("VP8L", out.bytes());
}

inline std::string losslessWebp(std::uint32_t width, std::uint32_t height, std::vector<Rgba> const& pixels)
{
    return hostile::riff(losslessChunk(width, height, pixels));
}

struct AnimationFrame {
    std::uint32_t x {}; // even
    std::uint32_t y {}; // even
    std::uint32_t width {};
    std::uint32_t height {};
    std::vector<Rgba> pixels;
};

// An animation on a transparent canvas; each frame is blended over the
// canvas and left in place.
inline std::string animatedWebp(std::uint32_t width, std::uint32_t height, std::vector<AnimationFrame> const& frames)
{
    using hostile::bytes;
    using hostile::le;
    using hostile::riffChunk;
    std::string chunks = riffChunk("VP8X", bytes({ 0x12, 0, 0, 0 }) + le(width - 1, 3) + le(height - 1, 3)) // animation, alpha
        + riffChunk("ANIM", le(0, 4) + le(0, 2));
    for (auto const& f : frames)
        chunks += riffChunk("ANMF",
            le(f.x / 2, 3) + le(f.y / 2, 3) + le(f.width - 1, 3) + le(f.height - 1, 3) + le(100, 3) + bytes({ 0 })
                + losslessChunk(f.width, f.height, f.pixels));
    return hostile::riff(chunks);
}

}
