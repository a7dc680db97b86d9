#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace pexolin {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of `parts` one after another, with the platform's own
// implementation (OpenSSL's libcrypto | Windows CNG). Thread-safe.
Sha256Digest sha256(std::span<std::span<std::uint8_t const> const> parts);

}
