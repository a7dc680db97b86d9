#pragma once

#include "Failure.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace pexolin {

// The one wrapper around libbrotli. The embedded page is compressed when the
// program is built and decompressed when the web view asks for a file.

// Fails with a description when the encoder gives up (out of memory).
std::expected<std::vector<std::uint8_t>, Failure> brotliCompress(std::span<std::uint8_t const> input);

// `expectedSize` is the size recorded when compressing; the output must match it
// exactly, so a damaged table entry is reported instead of served truncated.
std::expected<std::vector<std::uint8_t>, Failure> brotliDecompress(std::span<std::uint8_t const> compressed, std::size_t expectedSize);

}
