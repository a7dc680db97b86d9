#include "PictureHeaders.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace pexolin {

namespace {

using Bytes = std::span<std::uint8_t const>;

std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b)
{
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
        return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Little- and big-endian reads that report running past the end instead of
// reading there.
bool has(Bytes bytes, std::uint64_t offset, std::uint64_t count)
{
    return offset <= bytes.size() && count <= bytes.size() - offset;
}

std::uint64_t readLe(Bytes bytes, std::size_t offset, int count)
{
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = value << 8 | bytes[offset + static_cast<std::size_t>(i)];
    return value;
}

std::uint64_t readBe(Bytes bytes, std::size_t offset, int count)
{
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 8 | bytes[offset + static_cast<std::size_t>(i)];
    return value;
}

bool startsWith(Bytes bytes, std::size_t offset, char const* magic, std::size_t length)
{
    return has(bytes, offset, length) && std::memcmp(bytes.data() + offset, magic, length) == 0;
}

struct PngHeader {
    std::uint64_t width;
    std::uint64_t height;
    unsigned bitsPerPixel;
};

std::optional<PngHeader> pngHeader(Bytes bytes)
{
    if (!startsWith(bytes, 12, "IHDR", 4) || !has(bytes, 16, 10))
        return std::nullopt;
    unsigned const depth = bytes[24];
    unsigned channels = 1;
    switch (bytes[25]) {
    case 2:
        channels = 3;
        break;
    case 4:
        channels = 2;
        break;
    case 6:
        channels = 4;
        break;
    default:
        break;
    }
    if (depth == 0 || depth > 16)
        return std::nullopt;
    return PngHeader { readBe(bytes, 16, 4), readBe(bytes, 20, 4), depth * channels };
}

// The logical screen grown to every frame's extent: decoders draw the first
// frame onto a canvas that holds it, wherever it lies, and a frame placed far
// outside a tiny screen costs its whole canvas.
std::optional<std::uint64_t> gifPixels(Bytes bytes)
{
    if (!has(bytes, 0, 13))
        return std::nullopt;
    std::uint64_t width = readLe(bytes, 6, 2);
    std::uint64_t height = readLe(bytes, 8, 2);
    std::size_t at = 13;
    if (bytes[10] & 0x80)
        at += 3u << ((bytes[10] & 7) + 1);
    // Sub-blocks of data up to their empty terminator; false when they run out.
    auto const skipSubBlocks = [&] {
        while (has(bytes, at, 1)) {
            std::size_t const length = bytes[at];
            at += 1 + length;
            if (length == 0)
                return true;
        }
        return false;
    };
    while (has(bytes, at, 1)) {
        std::uint8_t const introducer = bytes[at];
        if (introducer == 0x21) {
            at += 2;
            if (!skipSubBlocks())
                break;
        } else if (introducer == 0x2C) {
            if (!has(bytes, at, 10))
                break;
            width = std::max(width, readLe(bytes, at + 1, 2) + readLe(bytes, at + 5, 2));
            height = std::max(height, readLe(bytes, at + 3, 2) + readLe(bytes, at + 7, 2));
            std::uint8_t const flags = bytes[at + 9];
            at += 10;
            if (flags & 0x80)
                at += 3u << ((flags & 7) + 1);
            at += 1; // the LZW code size
            if (!skipSubBlocks())
                break;
        } else {
            break; // the trailer, or bytes no decoder goes past
        }
    }
    return width * height;
}

// The largest of the canvas (VP8X), the image (VP8, VP8L) and the frames
// (ANMF) of any chunk.
std::optional<std::uint64_t> webpPixels(Bytes bytes)
{
    std::optional<std::uint64_t> largest;
    auto const grow = [&](std::uint64_t width, std::uint64_t height) { largest = std::max(largest.value_or(0), width * height); };
    for (std::size_t at = 12; has(bytes, at, 8);) {
        std::uint64_t const size = readLe(bytes, at + 4, 4);
        std::size_t const data = at + 8;
        if (startsWith(bytes, at, "VP8X", 4) && has(bytes, data, 10))
            grow(readLe(bytes, data + 4, 3) + 1, readLe(bytes, data + 7, 3) + 1);
        else if (startsWith(bytes, at, "VP8 ", 4) && has(bytes, data, 10) && startsWith(bytes, data + 3, "\x9D\x01\x2A", 3))
            grow(readLe(bytes, data + 6, 2) & 0x3FFF, readLe(bytes, data + 8, 2) & 0x3FFF);
        else if (startsWith(bytes, at, "VP8L", 4) && has(bytes, data, 5) && bytes[data] == 0x2F) {
            std::uint64_t const bits = readLe(bytes, data + 1, 4);
            grow((bits & 0x3FFF) + 1, (bits >> 14 & 0x3FFF) + 1);
        } else if (startsWith(bytes, at, "ANMF", 4) && has(bytes, data, 12)) {
            grow(2 * readLe(bytes, data, 3) + readLe(bytes, data + 6, 3) + 1,
                2 * readLe(bytes, data + 3, 3) + readLe(bytes, data + 9, 3) + 1);
            // An animation frame's own image chunks follow its header.
            at = data + 16;
            continue;
        }
        if (size > bytes.size())
            break;
        at = data + static_cast<std::size_t>(size) + (size & 1);
    }
    return largest;
}

// The first page, the one decoders read.
std::optional<std::uint64_t> tiffPixels(Bytes bytes)
{
    if (!has(bytes, 0, 8))
        return std::nullopt;
    bool const little = bytes[0] == 'I';
    auto const read = [&](std::size_t offset, int count) { return little ? readLe(bytes, offset, count) : readBe(bytes, offset, count); };
    bool const big = read(2, 2) == 43;
    int const offsetBytes = big ? 8 : 4;
    std::size_t const entryBytes = big ? 20 : 12;
    std::uint64_t const directory = big ? (has(bytes, 8, 8) ? read(8, 8) : 0) : read(4, 4);
    if (directory == 0 || !has(bytes, directory, big ? 8 : 2))
        return std::nullopt;
    std::uint64_t const entries = read(static_cast<std::size_t>(directory), big ? 8 : 2);
    std::size_t const first = static_cast<std::size_t>(directory) + (big ? 8 : 2);
    std::optional<std::uint64_t> width;
    std::optional<std::uint64_t> height;
    for (std::uint64_t i = 0; i < entries && has(bytes, first + i * entryBytes, entryBytes); ++i) {
        std::size_t const entry = first + static_cast<std::size_t>(i) * entryBytes;
        std::uint64_t const tag = read(entry, 2);
        std::uint64_t const type = read(entry + 2, 2);
        std::size_t const value = entry + 4 + static_cast<std::size_t>(offsetBytes);
        // SHORT, LONG or LONG8, held in the entry itself.
        int const size = type == 3 ? 2 : type == 4 ? 4 : type == 16 && big ? 8 : 0;
        if (size == 0 || (tag != 256 && tag != 257))
            continue;
        (tag == 256 ? width : height) = read(value, size);
    }
    if (!width || !height)
        return std::nullopt;
    return saturatingProduct(*width, *height);
}

// A BMP's information header at `offset`: the old 12-byte core header or any
// of the later ones, which start alike. Its height may be negative (rows top
// down).
std::optional<std::uint64_t> bitmapInfoPixels(Bytes bytes, std::size_t offset)
{
    if (!has(bytes, offset, 12))
        return std::nullopt;
    if (readLe(bytes, offset, 4) == 12)
        return readLe(bytes, offset + 4, 2) * readLe(bytes, offset + 6, 2);
    auto const magnitude = [&](std::size_t at) {
        auto const value = static_cast<std::int32_t>(readLe(bytes, at, 4));
        return value < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(value)) : static_cast<std::uint64_t>(value);
    };
    return magnitude(offset + 4) * magnitude(offset + 8);
}

// Every image of the icon, each the larger of what its directory entry and
// its embedded PNG or bitmap header say: decoders read the embedded header.
std::optional<std::uint64_t> icoPixels(Bytes bytes)
{
    if (!has(bytes, 0, 6))
        return std::nullopt;
    std::uint64_t const count = readLe(bytes, 4, 2);
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < count && has(bytes, 6 + 16 * i, 16); ++i) {
        std::size_t const entry = 6 + 16 * static_cast<std::size_t>(i);
        std::uint64_t const width = bytes[entry] == 0 ? 256 : bytes[entry];
        std::uint64_t const height = bytes[entry + 1] == 0 ? 256 : bytes[entry + 1];
        std::uint64_t pixels = width * height;
        std::uint64_t const image = readLe(bytes, entry + 12, 4);
        if (startsWith(bytes, image, "\x89PNG\r\n\x1A\n", 8)) {
            if (auto png = pngHeader(bytes.subspan(image)))
                pixels = std::max(pixels, png->width * png->height);
        } else if (auto bitmap = bitmapInfoPixels(bytes, image)) {
            pixels = std::max(pixels, *bitmap);
        }
        total = saturatingSum(total, pixels);
    }
    return total;
}

// The first frame header (SOFn); a height of 0 (given later by a DNL
// marker) is left to the decoder.
std::optional<std::uint64_t> jpegPixels(Bytes bytes)
{
    std::size_t at = 2;
    while (has(bytes, at, 4)) {
        if (bytes[at] != 0xFF)
            return std::nullopt;
        std::uint8_t const marker = bytes[at + 1];
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9)
            return std::nullopt;
        bool const frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame && has(bytes, at, 9)) {
            std::uint64_t const height = readBe(bytes, at + 5, 2);
            return height == 0 ? std::nullopt : std::optional(height * readBe(bytes, at + 7, 2));
        }
        at += 2 + static_cast<std::size_t>(readBe(bytes, at + 2, 2));
    }
    return std::nullopt;
}

}

std::uint64_t PixelBound::pixels(std::size_t byteCount, unsigned bitsPerPixel)
{
    std::uint64_t const honest = saturatingProduct(byteCount, pixelsPerByte * 8) / std::max(1u, bitsPerPixel);
    return std::clamp(honest, minimumPixels, maximumPixels);
}

std::uint64_t pixelLimit(PictureFormat format, std::span<std::uint8_t const> bytes)
{
    unsigned bitsPerPixel = 8;
    if (format == PictureFormat::Png)
        if (auto header = pngHeader(bytes))
            bitsPerPixel = header->bitsPerPixel;
    return PixelBound::pixels(bytes.size(), bitsPerPixel);
}

std::optional<std::uint64_t> declaredPixels(PictureFormat format, std::span<std::uint8_t const> bytes)
{
    switch (format) {
    case PictureFormat::Png:
        if (auto header = pngHeader(bytes))
            return header->width * header->height;
        return std::nullopt;
    case PictureFormat::Jpeg:
        return jpegPixels(bytes);
    case PictureFormat::Gif:
        return gifPixels(bytes);
    case PictureFormat::WebP:
        return webpPixels(bytes);
    case PictureFormat::Tiff:
        return tiffPixels(bytes);
    case PictureFormat::Bmp:
        return bitmapInfoPixels(bytes, 14);
    case PictureFormat::Ico:
        return icoPixels(bytes);
    }
    return std::nullopt;
}

std::expected<void, std::string> checkPixelCount(PictureFormat format, std::span<std::uint8_t const> bytes, std::uint64_t pixels)
{
    std::uint64_t const limit = pixelLimit(format, bytes);
    if (pixels <= limit)
        return {};
    return std::unexpected("the picture claims " + std::to_string(pixels) + " pixels, more than its " + std::to_string(bytes.size())
        + " bytes can describe (at most " + std::to_string(limit) + ")");
}

std::expected<void, std::string> checkDeclaredPixels(PictureFormat format, std::span<std::uint8_t const> bytes)
{
    if (auto pixels = declaredPixels(format, bytes))
        return checkPixelCount(format, bytes, *pixels);
    return {};
}

}
