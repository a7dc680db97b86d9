#pragma once

#include <array>
#include <cstdint>

namespace pexolin {

// The printer's character cell (font A of an 80 mm printer): 12 × 24 dots.
inline constexpr unsigned glyphCellWidth = 12;
inline constexpr unsigned glyphCellHeight = 24;

// One character as dots, row by row from the top; in each row bit 15 is the
// leftmost dot and bits 3–0 are always clear.
using GlyphCell = std::array<std::uint16_t, glyphCellHeight>;

// Indexed by the byte a printer receives: ASCII for 0x20–0x7F, code page 858
// for 0x80–0xFF. Control bytes have blank cells. Drawn from DejaVu Sans Mono
// when the program is built, so the program needs no font at run time and
// draws the same dots everywhere.
extern std::array<GlyphCell, 256> const glyphCells;

}
