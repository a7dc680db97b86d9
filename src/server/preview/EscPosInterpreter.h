#pragma once

#include "Failure.h"
#include "PreviewCanvas.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace pexolin {

// Paper widths in dots at 203 dpi.
enum class PaperWidth : unsigned {
    Mm58 = 384,
    Mm80 = 576,
};

// Draws an ESC/POS byte stream as a printer of that paper width would print
// it, in standard mode, with font A (12 × 24 dots) and a line spacing of 30
// dots. Known: ESC @, ESC t 19 (code page 858), ESC E, ESC -, ESC a, ESC d,
// ESC ? (no mark on paper), GS !, GS v 0, GS ( k (QR code), GS V (a dashed
// cut line), LF, CR (ignored, as printers do by default), HT, CAN and NUL
// (no mark in standard mode), and text. Text wider than the paper wraps to
// the next line, as on a printer.
//
// Fails, with a message that names the byte's offset in `bytes`, on a ticket
// longer than maxPreviewHeight (a stream of feeds must not make the picture
// take gigabytes), on a byte or
// command this interpreter does not know, a parameter out of its range, a
// command cut short by the end of the stream, text above 0x7F before a code
// page was selected, a picture or QR code while a line of text is still open
// (a printer drops those), and QR data no symbol can hold. Nothing is ever
// skipped silently. Pure; any thread.
std::expected<PreviewCanvas, Failure> drawEscPos(std::span<std::uint8_t const> bytes, PaperWidth paper = PaperWidth::Mm80);

// The interpreter's fixed geometry, for callers that measure where ink lands.
inline constexpr unsigned previewLineSpacing = 30;
// The longest strip drawn: 32768 dots, about 4 m of paper; a real ticket is
// well under one metre.
inline constexpr unsigned maxPreviewHeight = 32768;

}
