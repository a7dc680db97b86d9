#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pexolin {

// A run of bytes the bridge owns: what a ticket renders to, a printer answers,
// a picture decodes from.
using ByteVector = std::vector<std::uint8_t>;

// A run of bytes someone else owns, handed on without a copy.
using Bytes = std::span<std::uint8_t const>;

}
