#pragma once

// Small pictures whose headers claim far more pixels than their bytes hold,
// one or more per accepted format, written byte by byte: a huge canvas, a
// frame outside it, a huge declared size with almost no data. Each is under
// 1 KiB; before the pixel bound each made a decoder allocate a canvas, a row
// or the whole picture from the header alone. The tests, the benchmark and
// the image-source fuzzer's corpus share them.

#include "PngFile.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace pexolin::test {

struct HostilePicture {
    char const* name;
    std::string bytes;
};

namespace hostile {

inline std::string le(std::uint64_t value, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += static_cast<char>(value >> (8 * i) & 0xFF);
    return out;
}

inline std::string be(std::uint64_t value, int count)
{
    std::string out;
    for (int i = count - 1; i >= 0; --i)
        out += static_cast<char>(value >> (8 * i) & 0xFF);
    return out;
}

inline std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int value : values)
        out += static_cast<char>(value);
    return out;
}

// A PNG of the given header whose IDAT holds one zlib stream of `raw`
// stored, not compressed (a few filtered rows at most).
inline std::string png(std::uint32_t width, std::uint32_t height, int depth, int colourType, bool interlaced, std::string const& raw)
{
    return pngFile(pngHeader(width, height, depth, colourType, interlaced), storedZlib(raw));
}

// A GIF with a two-colour table whose one frame (w × h at x, y) has the LZW
// data of a single pixel.
inline std::string gif(std::uint16_t screenWidth, std::uint16_t screenHeight, std::uint16_t x, std::uint16_t y, std::uint16_t w,
    std::uint16_t h, std::string const& extensions = {})
{
    return std::string("GIF89a") + le(screenWidth, 2) + le(screenHeight, 2) + bytes({ 0x80, 0, 0 }) + bytes({ 0, 0, 0, 255, 255, 255 })
        + extensions + "\x2C" + le(x, 2) + le(y, 2) + le(w, 2) + le(h, 2) + bytes({ 0, 2, 2, 0x44, 0x01, 0, 0x3B });
}

inline std::string riff(std::string const& chunks)
{
    return std::string("RIFF") + le(4 + chunks.size(), 4) + "WEBP" + chunks;
}

inline std::string riffChunk(std::string const& type, std::string const& data)
{
    return type + le(data.size(), 4) + data + (data.size() % 2 ? std::string(1, '\0') : std::string());
}

// A lossless image header (VP8L) of w × h followed by a few bytes of data.
inline std::string vp8l(std::uint32_t w, std::uint32_t h)
{
    return riffChunk("VP8L", std::string(1, '\x2F') + le((w - 1) | (static_cast<std::uint64_t>(h - 1) << 14), 4) + bytes({ 0, 0, 0 }));
}

// A classic TIFF with one page of w × h, 8-bit grey, one strip of 8 bytes.
inline std::string tiff(bool little, std::uint32_t width, std::uint32_t height)
{
    auto const n = [&](std::uint64_t value, int count) { return little ? le(value, count) : be(value, count); };
    // SHORT values sit left-justified in the entry's four bytes.
    auto const entry = [&](int tag, int type, std::uint32_t value) {
        return n(tag, 2) + n(type, 2) + n(1, 4) + (type == 3 ? n(value, 2) + std::string(2, '\0') : n(value, 4));
    };
    std::string const strip(8, '\0');
    std::string const head = std::string(little ? "II" : "MM") + n(42, 2) + n(8, 4);
    std::uint32_t const stripAt = 8 + 2 + 8 * 12 + 4;
    return head + n(8, 2) + entry(256, 4, width) + entry(257, 4, height) + entry(258, 3, 8) + entry(259, 3, 1) + entry(262, 3, 1)
        + entry(273, 4, stripAt) + entry(278, 4, height) + entry(279, 4, static_cast<std::uint32_t>(strip.size())) + n(0, 4) + strip;
}

struct TiffEntry {
    int tag;
    int type; // BYTE 1, SHORT 3, LONG 4, SBYTE 6, SSHORT 8, SLONG 9, LONG8 16, SLONG8 17
    std::uint64_t value;
};

// A classic little-endian TIFF of one page with these entries (by tag), each
// value in its entry where it fits and after the directory where it does not,
// then `data`, which the strip or tile offset (273, 324) points at.
inline std::string tiffOf(std::vector<TiffEntry> const& entries, std::string const& data)
{
    auto const sizeOf = [](int type) { return type == 1 || type == 6 ? 1 : type == 3 || type == 8 ? 2 : type == 16 || type == 17 ? 8 : 4; };
    std::uint64_t const directoryEnd = 8 + 2 + 12 * entries.size() + 4;
    std::uint64_t outside = 0;
    for (auto const& entry : entries)
        outside += sizeOf(entry.type) > 4 ? static_cast<std::uint64_t>(sizeOf(entry.type)) : 0;
    std::uint64_t const dataAt = directoryEnd + outside;
    std::string directory = std::string("II") + le(42, 2) + le(8, 4) + le(entries.size(), 2);
    std::string values;
    for (auto const& entry : entries) {
        std::uint64_t const value = entry.tag == 273 || entry.tag == 324 ? dataAt : entry.value;
        int const size = sizeOf(entry.type);
        directory += le(static_cast<std::uint64_t>(entry.tag), 2) + le(static_cast<std::uint64_t>(entry.type), 2) + le(1, 4);
        if (size > 4) {
            directory += le(directoryEnd + values.size(), 4);
            values += le(value, size);
        } else {
            directory += le(value, size) + std::string(static_cast<std::size_t>(4 - size), '\0');
        }
    }
    return directory + le(0, 4) + values + data;
}

// A TIFF whose width and height are both of `type`, 8-bit grey, one strip.
inline std::string tiffSizedAs(int type, std::uint64_t width, std::uint64_t height)
{
    return tiffOf({ { 256, type, width }, { 257, type, height }, { 258, 3, 8 }, { 259, 3, 1 }, { 262, 3, 1 }, { 273, 4, 0 },
                      { 278, 4, height }, { 279, 4, 8 } },
        std::string(8, '\0'));
}

// A 40-byte bitmap information header of w × h at 24 bits, uncompressed.
inline std::string bitmapInfo(std::uint32_t width, std::uint32_t height)
{
    return le(40, 4) + le(width, 4) + le(height, 4) + le(1, 2) + le(24, 2) + le(0, 4) + le(0, 4) + le(2835, 4) + le(2835, 4) + le(0, 4)
        + le(0, 4);
}

// An icon whose one directory entry says 16 × 16 and points at `image`.
inline std::string ico(std::string const& image)
{
    return bytes({ 0, 0, 1, 0, 1, 0 }) + bytes({ 16, 16, 0, 0 }) + le(1, 2) + le(32, 2) + le(image.size(), 4) + le(22, 4) + image;
}

}

inline std::vector<HostilePicture> hostilePictures()
{
    using namespace hostile;
    std::string const oneRow = bytes({ 0, 0, 0, 0, 0 });
    return {
        // The fuzzer's find: a 1 × 1 frame at (11564, 11325) on a 1 × 1
        // screen; the decoder drew an 11565 × 11326 canvas (524 MB, 7 s).
        { "gif-frame-outside-screen", gif(1, 1, 11564, 11325, 1, 1, bytes({ 0x21, 0xF9, 4, 0, 0, 0, 0, 0, 0x21, 0xFE, 4, 0, 0, 0, 0, 0 })) },
        { "gif-huge-screen", gif(65535, 65535, 0, 0, 1, 1) },
        { "gif-huge-frame", gif(1, 1, 0, 0, 65535, 65535) },
        { "gif-frame-at-far-corner", gif(16, 16, 65534, 65534, 1, 1) },
        // Held whole because interlaced: 8000 × 8000 RGBA is 256 MB, within
        // the per-picture budget.
        { "png-interlaced-8000x8000", png(8000, 8000, 8, 6, true, oneRow) },
        // One row of 32 million RGBA pixels: row buffers of 128 MB each.
        { "png-row-of-32M-pixels", png(32'000'000, 1, 8, 6, false, oneRow) },
        { "png-1bit-60000x60000", png(60000, 60000, 1, 0, false, oneRow) },
        { "webp-huge-canvas", riff(riffChunk("VP8X", bytes({ 0, 0, 0, 0 }) + le(0xFFFFFF, 3) + le(0xFFFFFF, 3)) + vp8l(1, 1)) },
        { "webp-frame-outside-canvas",
            riff(riffChunk("VP8X", bytes({ 2, 0, 0, 0 }) + le(0, 3) + le(0, 3)) + riffChunk("ANIM", std::string(6, '\0'))
                + riffChunk("ANMF", le(8000, 3) + le(8000, 3) + le(0, 3) + le(0, 3) + le(100, 3) + bytes({ 0 }) + vp8l(1, 1))) },
        { "webp-16384x16384", riff(vp8l(16384, 16384)) },
        { "ico-embedded-png-30000x30000", ico(png(30000, 30000, 8, 6, false, oneRow)) },
        { "ico-embedded-bitmap-40000x40000", ico(bitmapInfo(40000, 80000) + std::string(8, '\0')) },
        { "tiff-60000x60000", tiff(true, 60000, 60000) },
        { "tiff-big-endian-65535x65535", tiff(false, 65535, 65535) },
        // 16 × 16 in one tile of 8192 × 8192: a decoder inflates the whole
        // tile, however small the picture.
        { "tiff-16x16-in-a-tile-of-8192x8192",
            tiffOf({ { 256, 3, 16 }, { 257, 3, 16 }, { 258, 3, 8 }, { 259, 3, 8 }, { 262, 3, 1 }, { 322, 3, 8192 }, { 323, 3, 8192 },
                       { 324, 4, 0 }, { 325, 4, 8 } },
                bytes({ 0x78, 0x9C, 0x63, 0, 0, 0, 1, 0 })) },
        // Sizes of the integer types libtiff takes besides SHORT and LONG.
        { "tiff-slong-60000x60000", tiffSizedAs(9, 60000, 60000) },
        { "tiff-long8-at-an-offset-60000x60000", tiffSizedAs(16, 60000, 60000) },
        { "tiff-sshort-30000x30000", tiffSizedAs(8, 30000, 30000) },
        { "tiff-negative-slong", tiffSizedAs(9, 0xFFFFFFFF, 16) },
        // 16 × 65001 in 36 bytes: a strip as tall as the paper is long.
        { "gif-16x65001", gif(16, 65001, 0, 0, 16, 65001) },
        { "bmp-30000x30000", std::string("BM") + le(14 + 40 + 8, 4) + le(0, 4) + le(54, 4) + bitmapInfo(30000, 30000) + std::string(8, '\0') },
        // A progressive frame: the decoder keeps every coefficient.
        { "jpeg-progressive-65500x65500",
            bytes({ 0xFF, 0xD8, 0xFF, 0xC2 }) + be(11, 2) + bytes({ 8 }) + be(65500, 2) + be(65500, 2) + bytes({ 1, 1, 0x11, 0 })
                + bytes({ 0xFF, 0xD9 }) },
    };
}

}
