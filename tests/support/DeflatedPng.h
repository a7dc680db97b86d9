#pragma once

// Compressed PNG files too large to hold uncompressed: the rows are deflated
// one at a time as they are made. Users link zlib.

#include "PngFile.h"

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pexolin::test {

// A zlib stream (level 9) of `rows` rows, each made by `row(y, bytes)` into a
// string of its size, the PNG filter byte first.
template<typename Row>
std::string deflatedRows(std::uint32_t rows, std::size_t rowBytes, Row const& row)
{
    std::string compressed;
    z_stream stream {};
    deflateInit(&stream, 9);
    std::string bytes(rowBytes, '\0');
    std::vector<char> out(1 << 16);
    for (std::uint32_t y = 0; y <= rows; ++y) {
        if (y < rows)
            row(y, bytes);
        stream.next_in = reinterpret_cast<Bytef*>(bytes.data());
        stream.avail_in = y < rows ? static_cast<uInt>(bytes.size()) : 0;
        int const flush = y < rows ? Z_NO_FLUSH : Z_FINISH;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, flush);
            compressed.append(out.data(), out.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return compressed;
}

// A PNG of `side` × `side` whose rows (`rowBytes` each, after the filter byte)
// are all zero: a few kilobytes that decode to as much as the header says.
inline std::string blankPng(std::uint32_t side, int depth, int colourType, bool interlaced, std::size_t rowBytes)
{
    return pngFile(
        pngHeader(side, side, depth, colourType, interlaced), deflatedRows(side, rowBytes + 1, [](std::uint32_t, std::string&) {}));
}

}
