/*
 * Turns untrusted client bytes into a sampled picture, and a sampled picture into the 8-bit form
 * the printer takes. Decoding runs in a fixed order: the leading bytes pick a format, the header's
 * declared cost is checked, and then the platform's decodeRecognisedPicture does the work. That
 * decoder asks unprintablePicture whether to stop early, reserves what RowSampler::bytesFor
 * counts, then alternates wantedRow() and take() until no row is wanted. eightBitPicture is a
 * separate later step on the finished samples.
 */
#include "PictureDecoder.h"

#include "Picture.h"
#include "PictureHeaders.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string_view>

namespace pexolin {

std::optional<PictureFormat> recognisePictureFormat(std::span<std::uint8_t const> bytes)
{
    auto const startsWith = [&](std::string_view magic, std::size_t offset = 0) {
        // The length test comes first, so memcmp never reads past the end of a short input.
        return bytes.size() >= offset + magic.size() && std::memcmp(bytes.data() + offset, magic.data(), magic.size()) == 0;
    };
    using namespace std::string_view_literals;
    if (startsWith("\x89PNG\r\n\x1A\n"sv))
        return PictureFormat::Png;
    if (startsWith("\xFF\xD8\xFF"sv))
        return PictureFormat::Jpeg;
    if (startsWith("GIF87a"sv) || startsWith("GIF89a"sv))
        return PictureFormat::Gif;
    // RIFF is a container shared with other kinds of file, so the type at offset 8 must match too;
    // the four bytes between hold a length and are skipped.
    if (startsWith("RIFF"sv) && startsWith("WEBP"sv, 8))
        return PictureFormat::WebP;
    // The sv suffix keeps the NUL inside each literal; as a plain C string "MM\0*" would shrink to
    // "MM" and match far too much. The forms with a plus sign are BigTIFF.
    if (startsWith("II*\0"sv) || startsWith("MM\0*"sv) || startsWith("II+\0"sv) || startsWith("MM\0+"sv))
        return PictureFormat::Tiff;
    if (startsWith("BM"sv))
        return PictureFormat::Bmp;
    // An icon directory: reserved 0, type 1, then at least one image.
    if (startsWith("\0\0\1\0"sv) && bytes.size() >= 6 && (bytes[4] | bytes[5]) != 0)
        return PictureFormat::Ico;
    return std::nullopt;
}

std::expected<SampledPicture, Failure> decodeSampledPicture(
    std::span<std::uint8_t const> bytes, SampleSize const& sampleSize, PictureBudget& budget)
{
    if (bytes.empty())
        return std::unexpected(Failure("no bytes to decode"));
    auto const format = recognisePictureFormat(bytes);
    if (!format)
        return std::unexpected(Failure("not a PNG, JPEG, GIF, WebP, TIFF, BMP or ICO picture"));
    // Before any decoder sees the bytes: some allocate their canvas, or the
    // whole picture, as soon as they have read its header.
    if (auto honest = checkDeclaredCost(*format, bytes); !honest)
        return std::unexpected(std::move(honest.error()));
    // The decoders' buffers are vectors, which throw when memory runs out; here that becomes an
    // ordinary failure. Other exceptions pass through.
    try {
        return decodeRecognisedPicture(*format, bytes, sampleSize, budget);
    } catch (std::bad_alloc const&) {
        return std::unexpected(Failure("out of memory"));
    }
}

std::optional<SampledPicture> unprintablePicture(PictureSize source, PictureSize target)
{
    if (target.width < unprintableLength && target.height < unprintableLength)
        return std::nullopt;
    // Samples stay empty, which is what makes hasPixels() false for the caller.
    SampledPicture picture;
    picture.source = source;
    // Clamped, not just cast: a width of 4294967296 would otherwise wrap to 0.
    picture.width = static_cast<std::uint32_t>(std::min<std::uint64_t>(target.width, UINT32_MAX));
    picture.height = static_cast<std::uint32_t>(std::min<std::uint64_t>(target.height, UINT32_MAX));
    return picture;
}

std::size_t RowSampler::bytesFor(PictureSize target, int bands, SampleDepth depth)
{
    std::size_t const sampleBytes = depth == SampleDepth::Eight ? 1 : depth == SampleDepth::Sixteen ? 2 : 4;
    // The second term is the column offset table, one entry per target column. With an 8-byte
    // size_t, 576 × 100 in 8-bit RGBA takes 230400 + 4608 = 235008 bytes.
    return target.width * target.height * static_cast<std::size_t>(bands) * sampleBytes + target.width * sizeof(std::size_t);
}

RowSampler::RowSampler(SampledPicture& out, PictureSize source, PictureSize target, int bands, SampleDepth depth, double alphaMaximum)
    : m_out(out)
    , m_source(source)
{
    m_out.source = source;
    // The casts lose nothing once unprintablePicture has turned away targets of 65536 or more, so
    // decoders ask it first.
    m_out.width = static_cast<std::uint32_t>(target.width);
    m_out.height = static_cast<std::uint32_t>(target.height);
    m_out.bands = bands;
    m_out.depth = depth;
    m_out.alphaMaximum = alphaMaximum;
    // Bytes of a whole pixel, all bands together: 8 for 16-bit RGBA. bytesPerSample() reads
    // m_out.depth, so the depth has to be set above.
    m_sampleBytes = m_out.bytesPerSample() * static_cast<std::size_t>(bands);
    m_out.samples.assign(target.width * target.height * m_sampleBytes, 0);
    // Byte offsets into a source row, worked out once and reused for each row taken.
    m_columnOffsets.resize(target.width);
    for (std::uint64_t x = 0; x < target.width; ++x)
        m_columnOffsets[x] = sampleIndex(x, source.width, target.width) * m_sampleBytes;
}

std::optional<std::uint64_t> RowSampler::wantedRow() const
{
    if (m_nextRow >= m_out.height)
        return std::nullopt;
    if (m_source.height == m_out.height)
        return m_nextRow;
    return sampleIndex(m_nextRow, m_source.height, m_out.height);
}

// Call only while wantedRow() gives a row: the same-size path below writes at m_nextRow without
// checking it.
void RowSampler::take(std::uint8_t const* row)
{
    // A picture printed at its own size, a tall narrow strip most of all,
    // pays no sampling arithmetic on its rows.
    if (m_source.height == m_out.height && m_source.width == m_out.width) {
        std::size_t const rowBytes = m_out.width * m_sampleBytes;
        std::memcpy(m_out.samples.data() + m_nextRow * rowBytes, row, rowBytes);
        ++m_nextRow;
        return;
    }
    // Enlarging (never asked for by the printer, but allowed) maps one source
    // row to several sampled ones.
    std::uint64_t const sourceRow = sampleIndex(m_nextRow, m_source.height, m_out.height);
    // When sampled rows 0 and 1 both map to source row 0, one call fills both, so a streaming
    // decoder is never asked for a row it has already passed.
    while (m_nextRow < m_out.height && sampleIndex(m_nextRow, m_source.height, m_out.height) == sourceRow) {
        std::uint8_t* target = m_out.samples.data() + m_nextRow * m_out.width * m_sampleBytes;
        if (m_sampleBytes == 1) {
            for (std::size_t offset : m_columnOffsets)
                *target++ = row[offset];
        } else {
            for (std::size_t offset : m_columnOffsets) {
                std::memcpy(target, row + offset, m_sampleBytes);
                target += m_sampleBytes;
            }
        }
        ++m_nextRow;
    }
}

namespace {

std::uint8_t floatColourToEight(float linear)
{
    double const v = std::clamp(static_cast<double>(linear), 0.0, 1.0);
    // The sRGB transfer curve, linear near black: 0.5 encodes to about 0.735 and becomes 188,
    // while 0.001 takes the straight part and becomes 3.
    double const encoded = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
    return static_cast<std::uint8_t>(std::lround(encoded * 255.0));
}

}

Picture eightBitPicture(SampledPicture const& sampled)
{
    Picture picture;
    picture.width = sampled.width;
    picture.height = sampled.height;
    // Both layouts carry alpha, so one band grows to two and three grow to four.
    picture.layout = sampled.bands <= 2 ? Picture::Layout::GreyAlpha : Picture::Layout::Rgba;
    if (!sampled.hasPixels())
        return picture;

    std::size_t const pixels = static_cast<std::size_t>(sampled.width) * sampled.height;
    std::size_t const bands = static_cast<std::size_t>(sampled.bands);
    bool const hasAlpha = bands == 2 || bands == 4;
    std::size_t const colours = hasAlpha ? bands - 1 : bands;
    picture.pixels.resize(pixels * picture.channels());
    std::uint8_t* out = picture.pixels.data();

    // `in` points to values of the sample type, so it steps by bands, not bytes. Each pixel writes
    // its colours and then one alpha, 255 when the source has none.
    auto convert = [&](auto const* in, auto&& colour, auto&& alpha) {
        for (std::size_t i = 0; i < pixels; ++i, in += bands) {
            for (std::size_t c = 0; c < colours; ++c)
                *out++ = colour(in[c]);
            *out++ = hasAlpha ? alpha(in[colours]) : 255;
        }
    };
    switch (sampled.depth) {
    case SampleDepth::Eight: {
        auto same = [](std::uint8_t v) { return v; };
        convert(sampled.samples.data(), same, same);
        break;
    }
    case SampleDepth::Sixteen: {
        auto high = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
        convert(reinterpret_cast<std::uint16_t const*>(sampled.samples.data()), high, high);
        break;
    }
    case SampleDepth::Float: {
        // Keeps the division below from dividing by zero. With a maximum of 255, an alpha of 127.5
        // scales to 0.5 and rounds to 128.
        double const alphaMaximum = sampled.alphaMaximum > 0 ? sampled.alphaMaximum : 1.0;
        auto alpha = [alphaMaximum](float v) {
            return static_cast<std::uint8_t>(std::lround(std::clamp(static_cast<double>(v) / alphaMaximum, 0.0, 1.0) * 255.0));
        };
        convert(reinterpret_cast<float const*>(sampled.samples.data()), floatColourToEight, alpha);
        break;
    }
    }
    return picture;
}

}
