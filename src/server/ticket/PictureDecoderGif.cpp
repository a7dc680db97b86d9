// GIF's first frame, decoded by our own LZW reader straight into the row
// sampler: libvips' loader pays its region machinery on every row, which made
// a 35-byte strip of 16 × 65001 cost seconds. A picture that is not
// interlaced streams through one row; an interlaced one is held as its colour
// indices (one byte a pixel) until its last pass.

#include "PictureDecoderGif.h"

#include "PictureHeaders.h"

#include <algorithm>
#include <array>
#include <optional>

namespace pexolin {

namespace {

using Bytes = std::span<std::uint8_t const>;

struct Colour {
    std::uint8_t red, green, blue, alpha;
};

std::uint32_t le16(Bytes bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8);
}

// Reads the bytes of a run of data sub-blocks, one at a time.
class SubBlocks {
public:
    SubBlocks(Bytes bytes, std::size_t at)
        : m_bytes(bytes)
        , m_at(at)
    {
    }

    // The next data byte, or none once the terminator or the end is reached.
    std::optional<std::uint8_t> next()
    {
        while (m_left == 0) {
            if (m_done || m_at >= m_bytes.size()) {
                m_done = true;
                return std::nullopt;
            }
            m_left = m_bytes[m_at++];
            if (m_left == 0) {
                m_done = true;
                return std::nullopt;
            }
        }
        if (m_at >= m_bytes.size()) {
            m_done = true;
            return std::nullopt;
        }
        --m_left;
        return m_bytes[m_at++];
    }

private:
    Bytes m_bytes;
    std::size_t m_at;
    std::size_t m_left { 0 };
    bool m_done { false };
};

// GIF's LZW: codes of 3 to 12 bits, least significant bit first, a clear
// code that restarts the table and an end code. Hands out colour indices.
class LzwReader {
public:
    LzwReader(SubBlocks blocks, unsigned minimumCodeSize)
        : m_blocks(blocks)
        , m_minimum(minimumCodeSize)
        , m_clear(1u << minimumCodeSize)
    {
        for (unsigned code = 0; code < m_clear; ++code) {
            m_suffix[code] = static_cast<std::uint8_t>(code);
            m_first[code] = static_cast<std::uint8_t>(code);
            m_length[code] = 1;
        }
        restart();
    }

    // Fills `out` with up to `count` indices; returns how many it had before
    // the data ended.
    std::size_t read(std::uint8_t* out, std::size_t count)
    {
        std::size_t written = 0;
        while (written < count) {
            if (m_pending == 0 && !decodeCode())
                break;
            std::size_t const take = std::min(count - written, m_pending);
            std::copy_n(m_string.data() + m_pendingStart, take, out + written);
            m_pendingStart += take;
            m_pending -= take;
            written += take;
        }
        return written;
    }

private:
    void restart()
    {
        m_codeSize = m_minimum + 1;
        m_next = m_clear + 2;
        m_previous.reset();
    }

    std::optional<unsigned> code()
    {
        while (m_bitCount < m_codeSize) {
            auto byte = m_blocks.next();
            if (!byte)
                return std::nullopt;
            m_bits |= static_cast<std::uint32_t>(*byte) << m_bitCount;
            m_bitCount += 8;
        }
        unsigned const value = m_bits & ((1u << m_codeSize) - 1);
        m_bits >>= m_codeSize;
        m_bitCount -= m_codeSize;
        return value;
    }

    // Decodes codes until one yields indices, left in m_string; false at the
    // end of the data or on a code that cannot be.
    bool decodeCode()
    {
        while (!m_ended) {
            auto const read = code();
            if (!read || *read == m_clear + 1) {
                m_ended = true;
                break;
            }
            unsigned const value = *read;
            if (value == m_clear) {
                restart();
                continue;
            }
            // The code being defined right now: the previous string and its
            // own first index, the usual code of a run of one colour.
            bool const repeat = value == m_next && m_previous;
            if (!repeat && !(value < m_next && (value < m_clear || value > m_clear + 1))) {
                m_ended = true; // a code not yet defined: the data is broken here
                break;
            }
            std::uint8_t const first = repeat ? m_string[0] : m_first[value];
            // A new entry: the previous string and the first index of this one.
            if (m_previous && m_next < tableSize) {
                m_prefix[m_next] = static_cast<std::uint16_t>(*m_previous);
                m_first[m_next] = m_first[*m_previous];
                m_suffix[m_next] = first;
                m_length[m_next] = static_cast<std::uint16_t>(m_length[*m_previous] + 1);
                ++m_next;
                if (m_next == (1u << m_codeSize) && m_codeSize < 12)
                    ++m_codeSize;
            }
            m_previous = value;
            if (repeat) {
                // The previous string is still here: one index more.
                m_string[m_stringLength++] = first;
            } else {
                m_stringLength = m_length[value];
                unsigned string = value;
                for (std::size_t i = m_stringLength; i-- > 0;) {
                    m_string[i] = m_suffix[string];
                    string = m_prefix[string];
                }
            }
            m_pendingStart = 0;
            m_pending = m_stringLength;
            return true;
        }
        return false;
    }

    static constexpr unsigned tableSize = 4096;

    SubBlocks m_blocks;
    unsigned const m_minimum;
    unsigned const m_clear;
    unsigned m_codeSize {};
    unsigned m_next {};
    std::optional<unsigned> m_previous;
    std::uint32_t m_bits { 0 };
    unsigned m_bitCount { 0 };
    bool m_ended { false };
    std::array<std::uint16_t, tableSize> m_prefix {};
    std::array<std::uint8_t, tableSize> m_suffix {};
    std::array<std::uint8_t, tableSize> m_first {};
    std::array<std::uint16_t, tableSize> m_length {};
    std::array<std::uint8_t, tableSize> m_string {}; // the last code's indices
    std::size_t m_stringLength { 0 };
    std::size_t m_pendingStart { 0 };
    std::size_t m_pending { 0 };
};

// A colour table of 2^(size + 1) entries at `at`, all 256 entries filled:
// indices past the table show as opaque black.
std::optional<std::array<Colour, 256>> colourTable(Bytes bytes, std::size_t at, unsigned size)
{
    std::size_t const entries = std::size_t { 1 } << (size + 1);
    if (at + 3 * entries > bytes.size())
        return std::nullopt;
    std::array<Colour, 256> table;
    table.fill({ 0, 0, 0, 255 });
    for (std::size_t i = 0; i < entries; ++i)
        table[i] = { bytes[at + 3 * i], bytes[at + 3 * i + 1], bytes[at + 3 * i + 2], 255 };
    return table;
}

// The source row of the frame that the n-th decoded row is, in the four
// passes of an interlaced frame.
std::uint64_t interlacedRow(std::uint64_t n, std::uint64_t height)
{
    struct Pass {
        std::uint64_t start, step;
    };
    constexpr std::array<Pass, 4> passes { { { 0, 8 }, { 4, 8 }, { 2, 4 }, { 1, 2 } } };
    for (auto const& pass : passes) {
        std::uint64_t const rows = height > pass.start ? (height - pass.start + pass.step - 1) / pass.step : 0;
        if (n < rows)
            return pass.start + n * pass.step;
        n -= rows;
    }
    return height;
}

}

std::expected<SampledPicture, Failure> decodeGif(Bytes bytes, SampleSize const& sampleSize, PictureBudget& budget)
{
    auto const fail = [](char const* why) { return std::unexpected(Failure(std::string("GIF: ") + why)); };
    if (bytes.size() < 13)
        return fail("the picture ends early");
    std::uint32_t const screenWidth = le16(bytes, 6);
    std::uint32_t const screenHeight = le16(bytes, 8);
    std::size_t at = 13;
    std::optional<std::array<Colour, 256>> global;
    if (bytes[10] & 0x80) {
        global = colourTable(bytes, at, bytes[10] & 7u);
        if (!global)
            return fail("the picture ends early");
        at += 3u << ((bytes[10] & 7) + 1);
    }

    // Up to the first image: a graphic control extension before it may make
    // one index transparent.
    int transparent = -1;
    while (true) {
        if (at >= bytes.size() || bytes[at] == 0x3B)
            return fail("the picture has no image");
        if (bytes[at] == 0x2C)
            break;
        if (bytes[at] != 0x21 || at + 2 > bytes.size())
            return fail("the picture's blocks are broken");
        std::uint8_t const label = bytes[at + 1];
        at += 2;
        if (label == 0xF9 && at + 5 <= bytes.size() && bytes[at] == 4)
            transparent = (bytes[at + 1] & 1) != 0 ? bytes[at + 4] : -1;
        while (at < bytes.size() && bytes[at] != 0)
            at += 1u + bytes[at];
        at += 1;
    }
    if (at + 11 > bytes.size())
        return fail("the picture ends early");
    std::uint32_t const left = le16(bytes, at + 1);
    std::uint32_t const top = le16(bytes, at + 3);
    std::uint32_t const frameWidth = le16(bytes, at + 5);
    std::uint32_t const frameHeight = le16(bytes, at + 7);
    std::uint8_t const flags = bytes[at + 9];
    at += 10;
    std::array<Colour, 256> colours;
    if (flags & 0x80) {
        auto local = colourTable(bytes, at, flags & 7u);
        if (!local)
            return fail("the picture ends early");
        colours = *local;
        at += 3u << ((flags & 7) + 1);
    } else if (global) {
        colours = *global;
    } else {
        colours.fill({ 0, 0, 0, 255 });
        colours[1] = { 255, 255, 255, 255 };
    }
    if (transparent >= 0)
        colours[static_cast<std::size_t>(transparent)] = { 0, 0, 0, 0 };
    if (at >= bytes.size())
        return fail("the picture ends early");
    unsigned const minimumCodeSize = bytes[at];
    if (minimumCodeSize < 2 || minimumCodeSize > 11)
        return fail("the picture's code size is not one GIF allows");
    at += 1;
    bool const interlaced = (flags & 0x40) != 0;

    // The canvas holds the screen and the frame wherever it lies.
    PictureSize const source { std::max<std::uint64_t>(screenWidth, std::uint64_t { left } + frameWidth),
        std::max<std::uint64_t>(screenHeight, std::uint64_t { top } + frameHeight) };
    if (source.width == 0 || source.height == 0)
        return fail("the picture is empty");
    if (auto honest = checkDecodedSize(PictureFormat::Gif, bytes, source); !honest)
        return std::unexpected(std::move(honest.error()));
    PictureSize const target = sampleSize(source);
    if (auto unprintable = unprintablePicture(source, target))
        return std::move(*unprintable);

    // Without a transparent index the canvas outside the frame is opaque
    // black, as libvips' loader gives it; rows the data never reached are
    // transparent either way.
    constexpr int bands = 4;
    std::uint8_t const backgroundAlpha = transparent < 0 ? 255 : 0;
    std::size_t const canvasRowBytes = source.width * bands;
    std::size_t const frameBytes = interlaced ? std::size_t { frameWidth } * frameHeight + frameHeight : frameWidth;
    auto reservation = budget.reserve(
        canvasRowBytes + frameBytes + sizeof(LzwReader) + RowSampler::bytesFor(target, bands, SampleDepth::Eight));
    if (!reservation)
        return std::unexpected(std::move(reservation.error()));

    SampledPicture picture;
    RowSampler sampler(picture, source, target, bands, SampleDepth::Eight, 255.0);
    LzwReader lzw(SubBlocks(bytes, at), minimumCodeSize);
    std::vector<std::uint8_t> indices(interlaced ? std::size_t { frameWidth } * frameHeight : frameWidth);
    // Rows the data never reached are left like the canvas outside the frame,
    // as libvips' loader and browsers show a cut picture.
    std::vector<bool> decoded(interlaced ? frameHeight : 0);
    if (interlaced) {
        std::vector<std::uint8_t> row(frameWidth);
        for (std::uint64_t n = 0; n < frameHeight; ++n) {
            if (lzw.read(row.data(), row.size()) < row.size())
                break;
            std::uint64_t const y = interlacedRow(n, frameHeight);
            std::copy(row.begin(), row.end(), indices.begin() + static_cast<std::ptrdiff_t>(y * frameWidth));
            decoded[y] = true;
        }
    }
    std::vector<std::uint8_t> canvasRow(canvasRowBytes);
    auto const clear = [&](std::uint8_t alpha) {
        for (std::size_t i = 0; i < canvasRow.size(); i += bands) {
            canvasRow[i] = canvasRow[i + 1] = canvasRow[i + 2] = 0;
            canvasRow[i + 3] = alpha;
        }
    };
    std::uint64_t frameRow = 0; // rows of a frame not interlaced read so far
    bool ended = false;
    // A frame that covers whole rows leaves nothing of the canvas to clear.
    bool const frameCoversRows = left == 0 && frameWidth == source.width;
    while (auto wanted = sampler.wantedRow()) {
        bool const inFrame = *wanted >= top && *wanted < std::uint64_t { top } + frameHeight && frameWidth > 0;
        std::uint8_t const* row = nullptr;
        if (inFrame) {
            std::uint64_t const y = *wanted - top;
            if (interlaced) {
                if (decoded[y])
                    row = indices.data() + y * frameWidth;
            } else {
                // Rows before the wanted one are read and dropped.
                while (!ended && frameRow <= y) {
                    if (lzw.read(indices.data(), frameWidth) < frameWidth)
                        ended = true;
                    else
                        ++frameRow;
                }
                if (!ended)
                    row = indices.data();
            }
        }
        if (!row)
            clear(inFrame ? 0 : backgroundAlpha);
        else if (!frameCoversRows)
            clear(backgroundAlpha);
        if (row) {
            std::uint8_t* out = canvasRow.data() + std::size_t { left } * bands;
            for (std::uint32_t x = 0; x < frameWidth; ++x, out += bands) {
                Colour const c = colours[row[x]];
                out[0] = c.red;
                out[1] = c.green;
                out[2] = c.blue;
                out[3] = c.alpha;
            }
        }
        sampler.take(canvasRow.data());
    }
    return picture;
}

}
