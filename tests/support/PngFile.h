#pragma once

// PNG files written chunk by chunk, for pictures whose every byte a test
// chooses: a header of any size, a stored (uncompressed) image stream, extra
// chunks. Needs no zlib, so the Windows build's tests use it too; DeflatedPng.h
// adds compressed pictures.

#include <cstdint>
#include <string>
#include <string_view>

namespace pexolin::test {

inline std::string const pngSignature("\x89PNG\r\n\x1A\n", 8);

inline std::string bigEndian32(std::uint32_t value)
{
    return { static_cast<char>(value >> 24), static_cast<char>(value >> 16 & 0xFF), static_cast<char>(value >> 8 & 0xFF),
        static_cast<char>(value & 0xFF) };
}

// The CRC-32 of zlib and PNG (reflected, polynomial 0xEDB88320).
inline std::uint32_t crc32(std::string_view data)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// One chunk: length, type, data and the CRC of type and data.
inline std::string pngChunk(std::string_view type, std::string_view data)
{
    std::string typed(type);
    typed += data;
    return bigEndian32(static_cast<std::uint32_t>(data.size())) + typed + bigEndian32(crc32(typed));
}

// The IHDR chunk's data; compression and filter method 0.
inline std::string pngHeader(std::uint32_t width, std::uint32_t height, int depth, int colourType, bool interlaced)
{
    return bigEndian32(width) + bigEndian32(height)
        + std::string { static_cast<char>(depth), static_cast<char>(colourType), 0, 0, static_cast<char>(interlaced ? 1 : 0) };
}

// A zlib stream holding `raw` in one final stored block (up to 65535 bytes).
inline std::string storedZlib(std::string_view raw)
{
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    auto const size = static_cast<std::uint16_t>(raw.size());
    std::string out { 0x78, 0x01, 0x01 }; // zlib header, final stored block
    out += { static_cast<char>(size & 0xFF), static_cast<char>(size >> 8) };
    out += { static_cast<char>(~size & 0xFF), static_cast<char>(~size >> 8 & 0xFF) };
    out += raw;
    return out + bigEndian32(b << 16 | a);
}

// A whole file: signature, the header chunk, one IDAT of `zlibStream` and IEND.
inline std::string pngFile(std::string_view header, std::string_view zlibStream)
{
    return pngSignature + pngChunk("IHDR", header) + pngChunk("IDAT", zlibStream) + pngChunk("IEND", "");
}

}
