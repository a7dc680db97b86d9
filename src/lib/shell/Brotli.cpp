/*
 * Compresses and decompresses whole buffers in one library call each. Both functions size the
 * output first, let the library replace outputSize with the count of bytes written, and trim the
 * vector to it.
 */
#include "Brotli.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

namespace pexolin {

std::expected<std::vector<std::uint8_t>, Failure> brotliCompress(std::span<std::uint8_t const> input)
{
    std::vector<std::uint8_t> output(BrotliEncoderMaxCompressedSize(input.size()));
    // A bound of 0 would leave the encoder no room at all, so a buffer slightly larger than the
    // input is tried instead.
    if (output.empty())
        output.resize(input.size() + 1024);
    std::size_t outputSize = output.size();
    if (!BrotliEncoderCompress(
            BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(), input.data(), &outputSize, output.data()))
        return std::unexpected(Failure("brotli: compression failed"));
    output.resize(outputSize);
    return output;
}

std::expected<std::vector<std::uint8_t>, Failure> brotliDecompress(std::span<std::uint8_t const> compressed, std::size_t expectedSize)
{
    // One spare byte lets the decoder tell "exactly the recorded size" from "more".
    std::vector<std::uint8_t> output(expectedSize + 1);
    std::size_t outputSize = output.size();
    auto const result = BrotliDecoderDecompress(compressed.size(), compressed.data(), &outputSize, output.data());
    // With 100 bytes expected the buffer holds 101: data giving 99 or 101 bytes reaches the size
    // test below, while 102 already fails here.
    if (result != BROTLI_DECODER_RESULT_SUCCESS)
        return std::unexpected(Failure("brotli: damaged or truncated data"));
    if (outputSize != expectedSize)
        return std::unexpected(Failure("brotli: expected " + std::to_string(expectedSize) + " bytes, got " + std::to_string(outputSize)));
    output.resize(outputSize);
    return output;
}

}
