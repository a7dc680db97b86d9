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
std::optional<PictureCost> gifCost(Bytes bytes)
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
    return PictureCost { width * height, 8, height };
}

// The largest of the canvas (VP8X), the image (VP8, VP8L) and the frames
// (ANMF) of any chunk. A still picture is decoded straight to its printed
// size, so its full size costs decoding work but no buffer: it is counted at
// one bit a pixel. An animation is composed on a canvas of 8-bit pixels.
std::optional<PictureCost> webpCost(Bytes bytes)
{
    std::optional<PictureCost> largest;
    bool animated = false;
    auto const grow = [&](std::uint64_t width, std::uint64_t height) {
        if (!largest || width * height > largest->pixels)
            largest = PictureCost { width * height, 1, height };
    };
    for (std::size_t at = 12; has(bytes, at, 8);) {
        std::uint64_t const size = readLe(bytes, at + 4, 4);
        std::size_t const data = at + 8;
        if (startsWith(bytes, at, "VP8X", 4) && has(bytes, data, 10)) {
            animated = animated || (bytes[data] & 0x02) != 0;
            grow(readLe(bytes, data + 4, 3) + 1, readLe(bytes, data + 7, 3) + 1);
        } else if (startsWith(bytes, at, "VP8 ", 4) && has(bytes, data, 10) && startsWith(bytes, data + 3, "\x9D\x01\x2A", 3))
            grow(readLe(bytes, data + 6, 2) & 0x3FFF, readLe(bytes, data + 8, 2) & 0x3FFF);
        else if (startsWith(bytes, at, "VP8L", 4) && has(bytes, data, 5) && bytes[data] == 0x2F) {
            std::uint64_t const bits = readLe(bytes, data + 1, 4);
            grow((bits & 0x3FFF) + 1, (bits >> 14 & 0x3FFF) + 1);
        } else if (startsWith(bytes, at, "ANMF", 4) && has(bytes, data, 12)) {
            animated = true;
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
    if (largest && animated)
        largest->bitsPerPixel = 8;
    return largest;
}

// The first page, the one decoders read: its size, the larger of a tile (or
// strip) and the image, since a decoder fills a whole tile however small the
// image, and its depth. Each field is read as libtiff reads it: any integer
// type, held in the entry or at an offset; a negative value reads as huge.
std::optional<PictureCost> tiffCost(Bytes bytes)
{
    if (!has(bytes, 0, 8))
        return std::nullopt;
    bool const little = bytes[0] == 'I';
    auto const read = [&](std::uint64_t offset, int count) {
        auto const at = static_cast<std::size_t>(offset);
        return little ? readLe(bytes, at, count) : readBe(bytes, at, count);
    };
    bool const big = read(2, 2) == 43;
    int const offsetBytes = big ? 8 : 4;
    std::size_t const entryBytes = big ? 20 : 12;
    std::uint64_t const directory = big ? (has(bytes, 8, 8) ? read(8, 8) : 0) : read(4, 4);
    if (directory == 0 || !has(bytes, directory, big ? 8 : 2))
        return std::nullopt;
    std::uint64_t const entries = read(directory, big ? 8 : 2);
    std::uint64_t const first = directory + (big ? 8 : 2);
    std::optional<std::uint64_t> width;
    std::optional<std::uint64_t> height;
    std::uint64_t tileWidth = 0;
    std::uint64_t tileLength = 0;
    std::uint64_t rowsPerStrip = 0;
    std::uint64_t bitsPerSample = 1;
    std::uint64_t samplesPerPixel = 1;
    for (std::uint64_t i = 0; i < entries && has(bytes, first + i * entryBytes, entryBytes); ++i) {
        std::uint64_t const entry = first + i * entryBytes;
        std::uint64_t const tag = read(entry, 2);
        std::uint64_t const type = read(entry + 2, 2);
        std::uint64_t const count = read(entry + 4, offsetBytes);
        int size = 0;
        bool isSigned = false;
        switch (type) {
        case 1: // BYTE
        case 6: // SBYTE
            size = 1;
            isSigned = type == 6;
            break;
        case 3: // SHORT
        case 8: // SSHORT
            size = 2;
            isSigned = type == 8;
            break;
        case 4:  // LONG
        case 9:  // SLONG
        case 13: // IFD
            size = 4;
            isSigned = type == 9;
            break;
        case 16: // LONG8
        case 17: // SLONG8
        case 18: // IFD8
            size = 8;
            isSigned = type == 17;
            break;
        default:
            break;
        }
        bool const wanted = tag == 256 || tag == 257 || tag == 258 || tag == 277 || tag == 278 || tag == 322 || tag == 323;
        if (size == 0 || count == 0 || !wanted)
            continue;
        // The first value: in the entry when all of them fit there, else at
        // the offset the entry holds.
        std::uint64_t at = entry + 4 + static_cast<std::uint64_t>(offsetBytes);
        if (saturatingProduct(count, static_cast<std::uint64_t>(size)) > static_cast<std::uint64_t>(offsetBytes))
            at = read(at, offsetBytes);
        if (!has(bytes, at, static_cast<std::uint64_t>(size)))
            continue;
        std::uint64_t value = read(at, size);
        if (isSigned && (value >> (8 * size - 1)) != 0)
            value = std::numeric_limits<std::uint64_t>::max();
        switch (tag) {
        case 256:
            width = value;
            break;
        case 257:
            height = value;
            break;
        case 258:
            bitsPerSample = value;
            break;
        case 277:
            samplesPerPixel = value;
            break;
        case 278:
            rowsPerStrip = value;
            break;
        case 322:
            tileWidth = value;
            break;
        case 323:
            tileLength = value;
            break;
        default:
            break;
        }
    }
    if (!width || !height)
        return std::nullopt;
    // A strip holds at most the image's rows; a tile may be far larger than
    // the image.
    std::uint64_t const stripRows = std::min(rowsPerStrip, *height);
    std::uint64_t const pixels = std::max(
        { saturatingProduct(*width, *height), saturatingProduct(tileWidth, tileLength), saturatingProduct(*width, stripRows) });
    std::uint64_t const bitsPerPixel = std::clamp<std::uint64_t>(saturatingProduct(bitsPerSample, samplesPerPixel), 1, 1024);
    return PictureCost { pixels, static_cast<unsigned>(bitsPerPixel), std::max(*height, tileLength) };
}

// A BMP's information header at `offset`: the old 12-byte core header or any
// of the later ones, which start alike. Its height may be negative (rows top
// down).
std::optional<PictureCost> bitmapInfoCost(Bytes bytes, std::size_t offset)
{
    if (!has(bytes, offset, 12))
        return std::nullopt;
    if (readLe(bytes, offset, 4) == 12) {
        std::uint64_t const height = readLe(bytes, offset + 6, 2);
        return PictureCost { readLe(bytes, offset + 4, 2) * height, 8, height };
    }
    auto const magnitude = [&](std::size_t at) {
        auto const value = static_cast<std::int32_t>(readLe(bytes, at, 4));
        return value < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(value)) : static_cast<std::uint64_t>(value);
    };
    std::uint64_t const height = magnitude(offset + 8);
    return PictureCost { magnitude(offset + 4) * height, 8, height };
}

// Every image of the icon, each the larger of what its directory entry and
// its embedded PNG or bitmap header say: decoders read the embedded header.
std::optional<PictureCost> icoCost(Bytes bytes)
{
    if (!has(bytes, 0, 6))
        return std::nullopt;
    std::uint64_t const count = readLe(bytes, 4, 2);
    std::uint64_t total = 0;
    std::uint64_t rows = 0;
    for (std::uint64_t i = 0; i < count && has(bytes, 6 + 16 * i, 16); ++i) {
        std::size_t const entry = 6 + 16 * static_cast<std::size_t>(i);
        std::uint64_t const width = bytes[entry] == 0 ? 256 : bytes[entry];
        std::uint64_t const height = bytes[entry + 1] == 0 ? 256 : bytes[entry + 1];
        std::uint64_t pixels = width * height;
        rows = std::max(rows, height);
        std::uint64_t const image = readLe(bytes, entry + 12, 4);
        if (startsWith(bytes, image, "\x89PNG\r\n\x1A\n", 8)) {
            if (auto png = pngHeader(bytes.subspan(image))) {
                pixels = std::max(pixels, png->width * png->height);
                rows = std::max(rows, png->height);
            }
        } else if (auto bitmap = bitmapInfoCost(bytes, image)) {
            pixels = std::max(pixels, bitmap->pixels);
            rows = std::max(rows, bitmap->rows);
        }
        total = saturatingSum(total, pixels);
    }
    return PictureCost { total, 8, rows };
}

// The first frame header (SOFn); a height of 0 (given later by a DNL
// marker) is left to the decoder.
std::optional<PictureCost> jpegCost(Bytes bytes)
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
            if (height == 0)
                return std::nullopt;
            return PictureCost { height * readBe(bytes, at + 7, 2), 8, height };
        }
        at += 2 + static_cast<std::size_t>(readBe(bytes, at + 2, 2));
    }
    return std::nullopt;
}

}

std::uint64_t PictureCost::decodedBytes() const
{
    return saturatingProduct(pixels, bitsPerPixel) / 8 + (saturatingProduct(pixels, bitsPerPixel) % 8 != 0 ? 1 : 0);
}

std::uint64_t CostBound::decodedBytes(std::size_t byteCount)
{
    return std::max(minimumBytes, saturatingProduct(byteCount, bytesPerByte));
}

std::uint64_t CostBound::rows(std::size_t byteCount)
{
    return std::max(minimumRows, saturatingProduct(byteCount, rowsPerByte));
}

std::optional<PictureCost> declaredCost(PictureFormat format, std::span<std::uint8_t const> bytes)
{
    switch (format) {
    case PictureFormat::Png:
        if (auto header = pngHeader(bytes))
            return PictureCost { header->width * header->height, header->bitsPerPixel, header->height };
        return std::nullopt;
    case PictureFormat::Jpeg:
        return jpegCost(bytes);
    case PictureFormat::Gif:
        return gifCost(bytes);
    case PictureFormat::WebP:
        return webpCost(bytes);
    case PictureFormat::Tiff:
        return tiffCost(bytes);
    case PictureFormat::Bmp:
        return bitmapInfoCost(bytes, 14);
    case PictureFormat::Ico:
        return icoCost(bytes);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> declaredPixels(PictureFormat format, std::span<std::uint8_t const> bytes)
{
    if (auto cost = declaredCost(format, bytes))
        return cost->pixels;
    return std::nullopt;
}

std::expected<void, Failure> checkCost(std::size_t byteCount, PictureCost const& cost)
{
    std::string const describe = ", more than its " + std::to_string(byteCount) + " bytes can describe (at most ";
    if (cost.pixels > CostBound::maximumPixels)
        return std::unexpected(Failure(
            "the picture claims " + std::to_string(cost.pixels) + " pixels" + describe + std::to_string(CostBound::maximumPixels) + ")"));
    if (std::uint64_t const rows = CostBound::rows(byteCount); cost.rows > rows)
        return std::unexpected(Failure("the picture claims " + std::to_string(cost.rows) + " rows" + describe + std::to_string(rows) + ")"));
    std::uint64_t const decoded = CostBound::decodedBytes(byteCount);
    if (cost.pixels > CostBound::minimumPixels && cost.decodedBytes() > decoded)
        return std::unexpected(Failure("the picture claims " + std::to_string(cost.pixels) + " pixels of " + std::to_string(cost.bitsPerPixel)
            + " bits, " + std::to_string(cost.decodedBytes()) + " bytes decoded" + describe + std::to_string(decoded) + ")"));
    return {};
}

std::expected<void, Failure> checkDeclaredCost(PictureFormat format, std::span<std::uint8_t const> bytes)
{
    if (auto cost = declaredCost(format, bytes))
        return checkCost(bytes.size(), *cost);
    return {};
}

std::expected<void, Failure> checkDecodedSize(PictureFormat format, std::span<std::uint8_t const> bytes, PictureSize size)
{
    PictureCost cost = declaredCost(format, bytes).value_or(PictureCost {});
    cost.pixels = std::max(cost.pixels, saturatingProduct(size.width, size.height));
    cost.rows = std::max(cost.rows, size.height);
    return checkCost(bytes.size(), cost);
}

}
