#pragma once

#include "Failure.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace pexolin {

// Error-correction levels as GS ( k function 69 names them (48–51).
enum class QrLevel : std::uint8_t {
    L = 48,
    M = 49,
    Q = 50,
    H = 51,
};

// A QR symbol's modules, row by row from the top, one byte each (1 = dark).
struct QrModules {
    unsigned size {};
    std::vector<std::uint8_t> dark;
};

// Encodes `data` as 8-bit bytes in the smallest Model 2 symbol that holds it
// at `level` (libqrencode). Model 1 symbols, which printers draw for model 49,
// have no Debian encoder; the data, level and module size are the same.
// Fails with a message when the data do not fit any symbol at that level.
std::expected<QrModules, Failure> encodeQrSymbol(std::span<std::uint8_t const> data, QrLevel level);

}
