/*
 * Turns a PNG's compressed image data into plain rows in two stages. The first walks the chunks,
 * gathers the IDAT data, decompresses it in one call and checks the filter bytes, so the later
 * stage needs no way to report failure. The second undoes the filters in place, using a count of
 * finished rows that moves forward only. A row is rebuilt from the finished row above it, so rows
 * must be restored from top to bottom. Asking for a row can change the object, so threads sharing
 * one must take turns.
 */
#include "PngImageData.h"

#include <libdeflate.h>

#include <emmintrin.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace pexolin {

namespace {

std::uint32_t bigEndian32(std::uint8_t const* p)
{
    // The shifted bytes are widened to unsigned first: a plain byte promotes to int, where 0x80 <<
    // 24 does not fit.
    return std::uint32_t { p[0] } << 24 | std::uint32_t { p[1] } << 16 | std::uint32_t { p[2] } << 8 | p[3];
}

struct DecompressorFree {
    void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

// One per thread, kept: it is a few kilobytes of tables, made once.
libdeflate_decompressor* threadDecompressor()
{
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> const decompressor(libdeflate_alloc_decompressor());
    return decompressor.get();
}

// The IDAT chunks' data, checked against their CRCs: the only chunk if there
// is one (no copy), else all of them joined into `joined`. None when a chunk
// is cut, fails its CRC, or there is no image data. The stream ends at the
// first other chunk, even an empty IDAT chunk having begun it.
std::optional<std::span<std::uint8_t const>> imageDataStream(std::span<std::uint8_t const> bytes, std::vector<std::uint8_t>& joined)
{
    std::size_t offset = 8;
    std::span<std::uint8_t const> first;
    bool seen = false;
    bool several = false;
    // Besides its data a chunk takes 12 bytes: length, type and CRC, four each. This test also
    // keeps the subtraction below from wrapping.
    while (offset + 12 <= bytes.size()) {
        std::uint8_t const* chunk = bytes.data() + offset;
        std::size_t const length = bigEndian32(chunk);
        bool const isData = std::memcmp(chunk + 4, "IDAT", 4) == 0;
        if (!isData && (seen || std::memcmp(chunk + 4, "IEND", 4) == 0))
            break;
        // With 100 bytes in all and a chunk at offset 33, a length of up to 55 passes.
        if (length > bytes.size() - offset - 12)
            return std::nullopt;
        offset += 12 + length;
        if (!isData)
            continue;
        // The CRC covers the type and the data but not the length field, hence the start at chunk
        // + 4 and the four extra bytes.
        if (libdeflate_crc32(0, chunk + 4, length + 4) != bigEndian32(chunk + 8 + length))
            return std::nullopt;
        std::span<std::uint8_t const> const data(chunk + 8, length);
        if (!seen) {
            first = data;
            seen = true;
        } else {
            // The zlib stream may be split at any byte, so the chunks are joined in file order
            // before anything is decompressed.
            if (!several)
                joined.assign(first.begin(), first.end());
            several = true;
            joined.insert(joined.end(), data.begin(), data.end());
        }
    }
    if (!seen)
        return std::nullopt;
    // Taken only after the last insert, since growth moves the storage. The caller must keep
    // `joined` alive as long as it uses the span.
    if (several)
        return std::span<std::uint8_t const>(joined);
    return first;
}

// Picks whichever of left (a), above (b) and upper left (c) is nearest to a + b - c, with ties
// going to a, then b. For 10, 20 and 15 the estimate is 15, the distances are 5, 5 and 0, and c
// wins.
std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c)
{
    int const pa = std::abs(b - c);
    int const pb = std::abs(a - c);
    int const pc = std::abs(a + b - 2 * c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Paeth for 3 and 4 bytes a pixel, a pixel at a time in 16-bit lanes: the
// prediction depends on the pixel to the left, so pixels cannot go side by
// side, but the channels of one can.
template<std::size_t Step>
void paethPixels(std::uint8_t* row, std::uint8_t const* prior, std::size_t rowBytes)
{
    __m128i const zero = _mm_setzero_si128();
    __m128i a = zero;
    __m128i c = zero;
    // Copies exactly Step bytes, so a last pixel of three bytes is not read past its row. Widening
    // to 16 bits leaves room for negative differences and for sums beyond 255.
    auto const load = [&](std::uint8_t const* p) {
        std::uint32_t value = 0;
        std::memcpy(&value, p, Step);
        return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(value)), zero);
    };
    auto const absolute = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
    for (std::size_t i = 0; i + Step <= rowBytes; i += Step) {
        __m128i const b = load(prior + i);
        __m128i const x = load(row + i);
        __m128i const bc = _mm_sub_epi16(b, c);
        __m128i const ac = _mm_sub_epi16(a, c);
        __m128i const pa = absolute(bc);
        __m128i const pb = absolute(ac);
        // a + b - 2c is the sum of the two differences already at hand.
        __m128i const pc = absolute(_mm_add_epi16(bc, ac));
        __m128i const smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
        // The masks exclude one another, so each lane takes exactly one neighbour, in the same tie
        // order as paeth().
        __m128i const useA = _mm_cmpeq_epi16(smallest, pa);
        __m128i const useB = _mm_andnot_si128(useA, _mm_cmpeq_epi16(smallest, pb));
        __m128i const useC = _mm_andnot_si128(_mm_or_si128(useA, useB), _mm_cmpeq_epi16(zero, zero));
        __m128i const predicted = _mm_or_si128(_mm_or_si128(_mm_and_si128(useA, a), _mm_and_si128(useB, b)), _mm_and_si128(useC, c));
        // Sums wrap modulo 256: 200 + 100 gives 44. The mask must come before the pack, which
        // would clamp 300 to 255 instead.
        __m128i const value = _mm_and_si128(_mm_add_epi16(x, predicted), _mm_set1_epi16(0xFF));
        auto const packed = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(value, value)));
        // Writing a fourth byte for a three-byte pixel would overwrite the start of the next one,
        // which is still filtered.
        std::memcpy(row + i, &packed, Step);
        a = value;
        c = b;
    }
}

}

PngImageData::PngImageData(std::unique_ptr<std::uint8_t[]> data, std::size_t rowBytes, std::uint32_t rows, std::size_t pixelBytes)
    : m_data(std::move(data))
    , m_rowBytes(rowBytes)
    , m_rows(rows)
    , m_pixelBytes(pixelBytes)
{
}

std::optional<PngImageData> PngImageData::inflate(
    std::span<std::uint8_t const> bytes, std::size_t rowBytes, std::uint32_t rows, std::size_t pixelBytes)
{
    // The widest PNG pixel is four channels of 16 bits, 8 bytes. A step of zero would make
    // unfiltering add each byte to itself.
    if (rowBytes == 0 || rows == 0 || pixelBytes == 0 || pixelBytes > 8)
        return std::nullopt;
    std::vector<std::uint8_t> joined;
    auto const stream = imageDataStream(bytes, joined);
    if (!stream)
        return std::nullopt;
    libdeflate_decompressor* decompressor = threadDecompressor();
    // Running out of memory throws, while data that cannot be used gives none.
    if (!decompressor)
        throw std::bad_alloc();
    std::size_t const size = bytesFor(rowBytes, rows);
    // Every byte is written by the inflate before it is read.
    auto data = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    std::size_t inflated = 0;
    // Given a place for the count, libdeflate also reports success when the output is shorter than
    // the buffer, so the count is compared as well.
    if (libdeflate_zlib_decompress(decompressor, stream->data(), stream->size(), data.get(), size, &inflated) != LIBDEFLATE_SUCCESS
        || inflated != size)
        return std::nullopt;
    // With 30 bytes a row, the filter bytes sit at 0, 31, 62 and so on.
    for (std::uint32_t y = 0; y < rows; ++y)
        if (data[y * (rowBytes + 1)] > 4)
            return std::nullopt;
    return PngImageData(std::move(data), rowBytes, rows, pixelBytes);
}

std::uint8_t const* PngImageData::row(std::uint32_t y)
{
    // A row already restored is skipped, because a second pass would add its predictions twice.
    // `y` must be below m_rows: the loop stops at the last row, but the pointer below is computed
    // from `y` as given.
    while (m_unfiltered <= y && m_unfiltered < m_rows)
        unfilter(m_unfiltered++);
    return m_data.get() + static_cast<std::size_t>(y) * (m_rowBytes + 1) + 1;
}

// Needs row y - 1 already restored. Bytes are rebuilt from left to right, since most filters read
// the restored byte one pixel back.
void PngImageData::unfilter(std::uint32_t y)
{
    std::size_t const stride = m_rowBytes + 1;
    std::uint8_t* const row = m_data.get() + static_cast<std::size_t>(y) * stride + 1;
    std::uint8_t const filter = row[-1];
    std::size_t const n = m_rowBytes;
    std::size_t const step = m_pixelBytes;
    // Above the first row every byte counts as zero: Up changes nothing, and
    // Paeth always predicts the byte to the left.
    if (y == 0) {
        if (filter == 1 || filter == 4) {
            for (std::size_t i = step; i < n; ++i)
                row[i] = static_cast<std::uint8_t>(row[i] + row[i - step]);
        } else if (filter == 3) {
            // With zeros above, the average is half of the left byte, rounded down.
            for (std::size_t i = step; i < n; ++i)
                row[i] = static_cast<std::uint8_t>(row[i] + (row[i - step] >> 1));
        }
        return;
    }
    std::uint8_t const* const prior = row - stride;
    switch (filter) {
    case 1:
        for (std::size_t i = step; i < n; ++i)
            row[i] = static_cast<std::uint8_t>(row[i] + row[i - step]);
        break;
    case 2:
        for (std::size_t i = 0; i < n; ++i)
            row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
        break;
    case 3:
        // The first pixel has no left neighbour; row[i - step] would reach the filter byte and the
        // row above.
        for (std::size_t i = 0; i < step && i < n; ++i)
            row[i] = static_cast<std::uint8_t>(row[i] + (prior[i] >> 1));
        // The sum is an int and keeps its ninth bit: 200 and 100 average to 150.
        for (std::size_t i = step; i < n; ++i)
            row[i] = static_cast<std::uint8_t>(row[i] + ((row[i - step] + prior[i]) >> 1));
        break;
    case 4:
        if (step == 4 && n % 4 == 0) {
            paethPixels<4>(row, prior, n);
        } else if (step == 3 && n % 3 == 0) {
            paethPixels<3>(row, prior, n);
        } else {
            // With left and upper left both zero, Paeth always picks the byte above.
            for (std::size_t i = 0; i < step && i < n; ++i)
                row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
            for (std::size_t i = step; i < n; ++i)
                row[i] = static_cast<std::uint8_t>(row[i] + paeth(row[i - step], prior[i], prior[i - step]));
        }
        break;
    // Filter 0 stores the row as it is, and inflate() has already refused types above 4.
    default:
        break;
    }
}

}
