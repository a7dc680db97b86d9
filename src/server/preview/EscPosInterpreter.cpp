/*
 * Draws a ticket's ESC/POS bytes onto a dot canvas as wide as the paper. A loop reads one command
 * at a time; the handlers take their parameters through one shared read position, then change the
 * printer state or draw at the current height. Characters gather in a line buffer and reach the
 * canvas only when the line is printed, whereas cuts, pictures and QR codes draw at once and need
 * that buffer empty. Anything unknown, cut short or out of range ends the run with a message that
 * gives the command's offset, and no canvas is returned.
 */
#include "EscPosInterpreter.h"

#include "GlyphCells.h"
#include "QrSymbol.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace pexolin {

namespace {

constexpr std::uint8_t NUL = 0x00;
constexpr std::uint8_t HT = 0x09;
constexpr std::uint8_t LF = 0x0A;
constexpr std::uint8_t CR = 0x0D;
constexpr std::uint8_t CAN = 0x18;
constexpr std::uint8_t DLE = 0x10;
constexpr std::uint8_t EOT = 0x04;
constexpr std::uint8_t ESC = 0x1B;
constexpr std::uint8_t GS = 0x1D;

// Printers put tab stops every eight characters of font A.
constexpr unsigned tabStep = 8 * glyphCellWidth;
// Room left above and below the dashed line that marks a cut.
constexpr unsigned cutMargin = 12;
constexpr unsigned cutLineThickness = 2;
constexpr unsigned cutDash = 8;

std::string hexByte(std::uint8_t byte)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

std::string at(std::size_t offset)
{
    return " at offset " + std::to_string(offset);
}

// The values are those of the ESC a parameter, which is cast straight to this type, so the order
// matters.
enum class Align : std::uint8_t {
    Left,
    Center,
    Right,
};

// A character waiting in the line buffer with the style it was received in.
struct Placed {
    std::uint8_t byte;
    // Width and height are scale factors from 1 to 8, not dots.
    std::uint8_t width;
    std::uint8_t height;
    bool bold;
    std::uint8_t underline;
    // Dots from the start of the line, before alignment; the shift is known only once the whole
    // line is.
    unsigned x;
};

class Interpreter {
public:
    Interpreter(std::span<std::uint8_t const> bytes, PaperWidth paper)
        : m_bytes(bytes)
        , m_paper(static_cast<unsigned>(paper))
    {
        m_canvas.width = m_paper;
    }

    std::expected<PreviewCanvas, Failure> run()
    {
        while (m_at < m_bytes.size()) {
            std::size_t const start = m_at;
            if (auto done = step(); !done)
                return std::unexpected(done.error());
            // Tested after each command, so a command may pass the limit before it is refused; ESC
            // d does so by at most 255 lines. Pictures can be far taller and are tested in
            // `raster` before they are drawn.
            if (m_y > maxPreviewHeight)
                return std::unexpected(tooLong(start).error());
        }
        // Text never followed by a line feed stays in the printer's buffer
        // and is not printed; it is not drawn either.
        m_canvas.extendTo(std::max(m_y, 1u));
        // Moves the canvas out of the member, so an Interpreter is good for one run. Empty input
        // still asks for one row.
        return std::move(m_canvas);
    }

private:
    using Step = std::expected<void, Failure>;

    Step cutShort(std::size_t start) const
    {
        return std::unexpected(Failure("command" + at(start) + " is cut short by the end of the data"));
    }

    Step tooLong(std::size_t start) const
    {
        return std::unexpected(Failure("the ticket runs past " + std::to_string(maxPreviewHeight) + " dots (4 m of paper) at the command"
            + at(start) + "; the preview stops there"));
    }

    // m_at does not go past the end, so the subtraction cannot wrap.
    bool has(std::size_t count) const { return m_bytes.size() - m_at >= count; }
    // Does no bounds check: callers ask `has` first, and `step` relies on the loop condition in
    // `run`.
    std::uint8_t take() { return m_bytes[m_at++]; }

    // Reads one command with all its parameters; on success m_at stands on the first byte of the
    // next one. The offset is saved before the first read, so that messages point at the command
    // and not at a parameter.
    Step step()
    {
        std::size_t const start = m_at;
        std::uint8_t const byte = take();
        switch (byte) {
        case LF:
            printLine(1);
            return {};
        case CR:
        case NUL:
        case CAN:
            return {};
        case HT:
            // Goes to the next multiple of tabStep, so a position exactly on a stop moves on to
            // the one after; the paper's edge is the limit. A nonzero m_x counts as an open line
            // even when no character is in it.
            m_x = std::min(m_paper, (m_x / tabStep + 1) * tabStep);
            return {};
        case DLE:
            return realTime(start);
        case ESC:
            return escape(start);
        case GS:
            return groupSeparator(start);
        default:
            break;
        }
        if (byte < 0x20)
            return std::unexpected(Failure("unknown byte " + hexByte(byte) + at(start)));
        // A high byte stands for different characters in different code pages, so it is refused
        // until one is chosen. ESC @ drops the choice, and ESC t is then needed again.
        if (byte >= 0x80 && !m_codePageSelected)
            return std::unexpected(
                Failure("byte " + hexByte(byte) + at(start) + " is text above 0x7F, but no code page was selected (ESC t)"));
        placeCharacter(byte);
        return {};
    }

    // DLE EOT n asks the printer's status (the bridge asks before a ticket):
    // the printer answers and prints nothing.
    Step realTime(std::size_t start)
    {
        if (!has(2))
            return cutShort(start);
        std::uint8_t const command = take();
        std::uint8_t const n = take();
        if (command != EOT || n < 1 || n > 4)
            return std::unexpected(Failure("unknown command DLE " + hexByte(command) + " " + hexByte(n) + at(start)));
        return {};
    }

    Step escape(std::size_t start)
    {
        if (!has(1))
            return cutShort(start);
        std::uint8_t const command = take();
        // ESC @ has no parameter, so it must be handled before the parameter byte that is read for
        // the other ESC commands; otherwise it would swallow the next byte of the ticket.
        if (command == '@') {
            reset();
            return {};
        }
        if (!has(1))
            return cutShort(start);
        std::uint8_t const n = take();
        switch (command) {
        case 't':
            if (n != 19)
                return std::unexpected(
                    Failure("code page " + std::to_string(n) + " (ESC t" + at(start) + ") cannot be drawn; only 19, code page 858, can"));
            m_codePageSelected = true;
            return {};
        case 'E':
            // Only the lowest bit counts, so 1 and '1' (0x31) both switch emphasis on, and 0 and
            // '0' switch it off.
            m_bold = (n & 1) != 0;
            return {};
        case '-':
            // The mode may come as a number or as a digit; the remainder maps both to the same
            // value, as 2 % 48 and 50 % 48 are both 2. ESC a below does the same.
            if (n > 2 && (n < '0' || n > '2'))
                return std::unexpected(Failure("underline mode " + std::to_string(n) + " (ESC -" + at(start) + ") is out of range"));
            m_underline = static_cast<std::uint8_t>(n % 48);
            return {};
        case 'a':
            if (n > 2 && (n < '0' || n > '2'))
                return std::unexpected(Failure("justification " + std::to_string(n) + " (ESC a" + at(start) + ") is out of range"));
            // Printers take justification only at the start of a line.
            if (m_line.empty() && m_x == 0)
                m_align = static_cast<Align>(n % 48);
            return {};
        case 'd':
            printLine(n);
            return {};
        case '?':
            // Cancels a user-defined character; none are ever defined, so
            // nothing changes on paper.
            return {};
        default:
            return std::unexpected(Failure("unknown command ESC " + hexByte(command) + at(start)));
        }
    }

    Step groupSeparator(std::size_t start)
    {
        if (!has(1))
            return cutShort(start);
        std::uint8_t const command = take();
        switch (command) {
        case '!': {
            if (!has(1))
                return cutShort(start);
            std::uint8_t const n = take();
            // Each nibble holds a factor less one, at most 7, so bit 3 of both must be clear: 0x11
            // doubles both ways, 0x70 is eight times as wide and of normal height.
            if ((n & 0x88) != 0)
                return std::unexpected(Failure("character size " + hexByte(n) + " (GS !" + at(start) + ") is out of range"));
            m_width = static_cast<std::uint8_t>((n >> 4) + 1);
            m_height = static_cast<std::uint8_t>((n & 0x0F) + 1);
            return {};
        }
        case 'V':
            return cut(start);
        case 'v':
            return raster(start);
        case '(':
            return symbol(start);
        default:
            return std::unexpected(Failure("unknown command GS " + hexByte(command) + at(start)));
        }
    }

    // Text still waiting in the line is dropped and does not reach the canvas. What is already
    // drawn stays, and so does m_y.
    void reset()
    {
        m_line.clear();
        m_x = 0;
        m_codePageSelected = false;
        m_width = 1;
        m_height = 1;
        m_bold = false;
        m_underline = 0;
        m_align = Align::Left;
    }

    // Wraps before placing when the character would cross the edge; one that ends exactly on the
    // edge still fits. The style is copied into the line, so later style commands do not change
    // characters already waiting.
    void placeCharacter(std::uint8_t byte)
    {
        unsigned const advance = glyphCellWidth * m_width;
        if (m_x + advance > m_paper)
            printLine(1);
        m_line.push_back(Placed { byte, m_width, m_height, m_bold, m_underline, m_x });
        m_x += advance;
    }

    unsigned alignedLeft(unsigned width) const
    {
        // Something wider than the paper starts at the left edge whatever the alignment and loses
        // its right side. This also keeps the subtractions below from wrapping.
        if (width >= m_paper)
            return 0;
        switch (m_align) {
        case Align::Left:
            return 0;
        case Align::Center:
            return (m_paper - width) / 2;
        case Align::Right:
            return m_paper - width;
        }
        return 0;
    }

    // Prints the line buffer and feeds `lines` lines. The first line is as
    // tall as its tallest character, and never less than the line spacing.
    void printLine(unsigned lines)
    {
        // With nothing waiting only the position moves; the canvas catches up when something is
        // drawn or the run ends.
        if (m_line.empty() && m_x == 0) {
            m_y += lines * previewLineSpacing;
            return;
        }
        unsigned tallest = glyphCellHeight;
        for (auto const& placed : m_line)
            tallest = std::max(tallest, glyphCellHeight * placed.height);
        // The rows have to exist before `drawCharacter` writes to them.
        m_canvas.extendTo(m_y + tallest);
        // m_x is the width of the whole line with its tabs, so the room a tab leaves also counts
        // when centering.
        unsigned const left = alignedLeft(m_x);
        // Characters share their bottom edge: beside one of height 2, one of height 1 starts a
        // cell height lower.
        for (auto const& placed : m_line)
            drawCharacter(placed, left + placed.x, m_y + tallest - glyphCellHeight * placed.height);
        m_line.clear();
        m_x = 0;
        // ESC d 0 prints the line and moves past its characters only, without line spacing; it is
        // a case apart because lines - 1 would wrap. Otherwise the first line takes the larger of
        // its height and the spacing, and each further one a plain spacing.
        m_y += lines == 0 ? tallest : std::max(tallest, previewLineSpacing) + (lines - 1) * previewLineSpacing;
    }

    void drawCharacter(Placed const& placed, unsigned left, unsigned top)
    {
        GlyphCell const& cell = glyphCells[placed.byte];
        for (unsigned row = 0; row < glyphCellHeight; ++row) {
            // The leftmost dot is bit 15. The mask used for bold keeps twelve columns, so the
            // shifted copy cannot spill out on the right.
            std::uint16_t bits = cell[row];
            // Emphasis prints every dot twice, the second one dot to the right.
            if (placed.bold)
                bits = static_cast<std::uint16_t>((bits | (bits >> 1)) & 0xFFF0);
            if (bits == 0)
                continue;
            for (unsigned repeat = 0; repeat < placed.height; ++repeat) {
                std::uint8_t* dots = m_canvas.row(top + row * placed.height + repeat);
                for (unsigned column = 0; column < glyphCellWidth; ++column) {
                    if ((bits & (0x8000 >> column)) == 0)
                        continue;
                    // Each dot of the cell widens to `width` dots: at width 2, column 3 covers
                    // left + 6 and left + 7.
                    unsigned const x = left + column * placed.width;
                    for (unsigned w = 0; w < placed.width && x + w < m_paper; ++w)
                        dots[x + w] = 1;
                }
            }
        }
        // The underline is one or two dots thick whatever the height.
        unsigned const bottom = top + glyphCellHeight * placed.height;
        // Drawn upward from the character's last row, so it stays within the rows `printLine`
        // made. Room left by a tab gets no underline, since no character stands there.
        for (unsigned line = 0; line < placed.underline; ++line) {
            std::uint8_t* dots = m_canvas.row(bottom - 1 - line);
            for (unsigned x = left; x < left + glyphCellWidth * placed.width && x < m_paper; ++x)
                dots[x] = 1;
        }
    }

    // Uses the same test as `printLine`, so a tab alone also counts as an open line.
    Step needEmptyLine(std::size_t start, char const* what)
    {
        if (m_line.empty() && m_x == 0)
            return {};
        return std::unexpected(
            Failure(std::string(what) + at(start) + " comes while a line of text is still open; a printer drops it (print the line first)"));
    }

    // GS V m [n]: 0/48 full cut, 1/49 partial cut, 65/66 feed n then cut.
    Step cut(std::size_t start)
    {
        if (!has(1))
            return cutShort(start);
        std::uint8_t const m = take();
        unsigned feed = 0;
        if (m == 65 || m == 66) {
            if (!has(1))
                return cutShort(start);
            // The feed is added to the height in dots, not in lines.
            feed = take();
        } else if (m != 0 && m != 1 && m != 48 && m != 49) {
            return std::unexpected(Failure("cut mode " + std::to_string(m) + " (GS V" + at(start) + ") is out of range"));
        }
        if (auto open = needEmptyLine(start, "the cut (GS V)"); !open)
            return open;
        // Full and partial cuts are drawn alike; only the feed makes a difference.
        m_y += feed + cutMargin;
        m_canvas.extendTo(m_y + cutLineThickness);
        for (unsigned row = 0; row < cutLineThickness; ++row) {
            std::uint8_t* dots = m_canvas.row(m_y + row);
            // Dashes and gaps alternate every cutDash dots: x from 0 to 7 is dark, from 8 to 15
            // blank.
            for (unsigned x = 0; x < m_paper; ++x)
                dots[x] = (x / cutDash) % 2 == 0 ? 1 : 0;
        }
        m_y += cutLineThickness + cutMargin;
        return {};
    }

    // GS v 0 m xL xH yL yH d1…dk: a raster picture, x bytes by y rows; m
    // doubles the width (bit 0) and the height (bit 1).
    Step raster(std::size_t start)
    {
        // These are '0', m and the four size bytes, so the reads by index below stay inside the
        // data.
        if (!has(6))
            return cutShort(start);
        std::uint8_t const zero = take();
        std::uint8_t const m = take();
        if (zero != '0')
            return std::unexpected(Failure("unknown command GS v " + hexByte(zero) + at(start)));
        // Modes 0 to 3 may also come as digits. '0' is 0x30 with its two lowest bits clear, so the
        // bit tests below suit both forms.
        if ((m > 3 && m < '0') || m > '3')
            return std::unexpected(Failure("raster mode " + std::to_string(m) + " (GS v 0" + at(start) + ") is out of range"));
        // Sizes come low byte first: 48 and 0 give 48 bytes, which is 384 dots a row.
        unsigned const xBytes = m_bytes[m_at] + 256u * m_bytes[m_at + 1];
        unsigned const rows = m_bytes[m_at + 2] + 256u * m_bytes[m_at + 3];
        m_at += 4;
        std::size_t const size = static_cast<std::size_t>(xBytes) * rows;
        if (!has(size))
            return std::unexpected(Failure("the picture (GS v 0" + at(start) + ") needs " + std::to_string(size)
                + " bytes of dots, but only " + std::to_string(m_bytes.size() - m_at) + " follow"));
        if (auto open = needEmptyLine(start, "the picture (GS v 0)"); !open)
            return open;
        unsigned const scaleX = (m & 1) ? 2 : 1;
        unsigned const scaleY = (m & 2) ? 2 : 1;
        // Tested before the canvas grows, so a picture that is too tall adds no rows.
        if (m_y + rows * scaleY > maxPreviewHeight)
            return tooLong(start);
        unsigned const width = xBytes * 8 * scaleX;
        unsigned const left = alignedLeft(width);
        m_canvas.extendTo(m_y + rows * scaleY);
        std::uint8_t const* data = m_bytes.data() + m_at;
        for (unsigned row = 0; row < rows; ++row) {
            for (unsigned repeat = 0; repeat < scaleY; ++repeat) {
                std::uint8_t* dots = m_canvas.row(m_y + row * scaleY + repeat);
                for (unsigned column = 0; column < xBytes * 8; ++column) {
                    // Rows are packed in whole bytes with bit 7 leftmost: column 10 is bit 5 of
                    // the row's second byte.
                    if ((data[row * xBytes + column / 8] & (0x80 >> (column % 8))) == 0)
                        continue;
                    for (unsigned w = 0; w < scaleX; ++w) {
                        unsigned const x = left + column * scaleX + w;
                        // Dots beyond the printable width are not printed.
                        if (x < m_paper)
                            dots[x] = 1;
                    }
                }
            }
        }
        // Until here m_at marked the start of the dots; past them the next command begins.
        m_at += size;
        m_y += rows * scaleY;
        return {};
    }

    // GS ( k pL pH cn fn …: 2D symbols. Only the QR code (cn 49) is known.
    Step symbol(std::size_t start)
    {
        // The five bytes are 'k', the two length bytes, cn and fn.
        if (!has(5))
            return cutShort(start);
        if (take() != 'k')
            return std::unexpected(Failure("unknown command GS ( " + hexByte(m_bytes[m_at - 1]) + at(start)));
        // The length counts what follows it, cn and fn included: a length of 3 leaves one
        // parameter byte.
        std::size_t const length = m_bytes[m_at] + 256u * m_bytes[m_at + 1];
        m_at += 2;
        if (length < 2 || !has(length))
            return cutShort(start);
        std::span<std::uint8_t const> const body = m_bytes.subspan(m_at, length);
        // Steps over the whole block before the function is looked at, so no function can leave
        // m_at in the middle of it.
        m_at += length;
        std::uint8_t const cn = body[0];
        std::uint8_t const fn = body[1];
        auto const parameters = body.subspan(2);
        if (cn != 49)
            return std::unexpected(
                Failure("symbol type " + std::to_string(cn) + " (GS ( k" + at(start) + ") cannot be drawn; only QR codes (49) can"));
        auto const wrongLength = [&] {
            return std::unexpected(Failure("QR function " + std::to_string(fn) + " (GS ( k" + at(start) + ") has "
                + std::to_string(parameters.size()) + " parameter bytes"));
        };
        switch (fn) {
        case 65: // model: 49 model 1, 50 model 2, 51 micro
            if (parameters.size() != 2)
                return wrongLength();
            // The model is checked but not kept; the symbol is encoded from the data and the level
            // alone.
            if (parameters[0] < 49 || parameters[0] > 51)
                return std::unexpected(Failure("QR model " + std::to_string(parameters[0]) + " (GS ( k" + at(start) + ") is out of range"));
            return {};
        case 67: // module size in dots
            if (parameters.size() != 1)
                return wrongLength();
            if (parameters[0] < 1 || parameters[0] > 16)
                return std::unexpected(
                    Failure("QR module size " + std::to_string(parameters[0]) + " (GS ( k" + at(start) + ") is out of range"));
            m_qrModule = parameters[0];
            return {};
        case 69: // error-correction level
            if (parameters.size() != 1)
                return wrongLength();
            // The byte is cast straight to QrLevel, so this test keeps other values from the
            // encoder.
            if (parameters[0] < 48 || parameters[0] > 51)
                return std::unexpected(
                    Failure("QR error-correction level " + std::to_string(parameters[0]) + " (GS ( k" + at(start) + ") is out of range"));
            m_qrLevel = static_cast<QrLevel>(parameters[0]);
            return {};
        case 80: // store the data
            if (parameters.empty() || parameters[0] != 48)
                return wrongLength();
            // Leaves out the leading 48 and replaces earlier data. The data outlasts printing and
            // ESC @, so function 81 can print the same symbol again.
            m_qrData.assign(parameters.begin() + 1, parameters.end());
            return {};
        case 81: // print the stored symbol
            if (parameters.size() != 1 || parameters[0] != 48)
                return wrongLength();
            return printQr(start);
        default:
            return std::unexpected(Failure("QR function " + std::to_string(fn) + " (GS ( k" + at(start) + ") cannot be drawn"));
        }
    }

    // Encodes at print time, so a module size or level set after the data still counts, and data
    // the encoder refuses is reported at the print command.
    Step printQr(std::size_t start)
    {
        if (auto open = needEmptyLine(start, "the QR code (GS ( k)"); !open)
            return open;
        if (m_qrData.empty())
            return std::unexpected(Failure("the QR code (GS ( k" + at(start) + ") is printed before any data was stored"));
        auto modules = encodeQrSymbol(m_qrData, m_qrLevel);
        if (!modules)
            return std::unexpected(Failure(modules.error().message + " (GS ( k" + at(start) + ")"));
        unsigned const side = modules->size * m_qrModule;
        unsigned const left = alignedLeft(side);
        m_canvas.extendTo(m_y + side);
        for (unsigned row = 0; row < side; ++row) {
            std::uint8_t* dots = m_canvas.row(m_y + row);
            // Goes back from dots to modules: at 3 dots a module, rows 3 to 5 all read module row
            // 1.
            std::uint8_t const* dark = modules->dark.data() + static_cast<std::size_t>(row / m_qrModule) * modules->size;
            for (unsigned column = 0; column < side && left + column < m_paper; ++column)
                dots[left + column] = dark[column / m_qrModule];
        }
        m_y += side;
        return {};
    }

    // A view, not a copy: the caller's bytes must outlive the run.
    std::span<std::uint8_t const> m_bytes;
    std::size_t m_at { 0 };
    unsigned m_paper;
    PreviewCanvas m_canvas;
    // The first row of paper not yet used, in dots; it only grows.
    unsigned m_y { 0 };

    // Printer state; ESC @ restores it, except the QR settings, which ESC @
    // leaves alone on printers too.
    bool m_codePageSelected { false };
    std::uint8_t m_width { 1 };
    std::uint8_t m_height { 1 };
    bool m_bold { false };
    std::uint8_t m_underline { 0 };
    Align m_align { Align::Left };
    std::vector<Placed> m_line;
    // Width of the open line so far, in dots and before alignment.
    unsigned m_x { 0 };

    // Size and level for a ticket that prints a QR code without setting them.
    unsigned m_qrModule { 3 };
    QrLevel m_qrLevel { QrLevel::L };
    std::vector<std::uint8_t> m_qrData;
};

}

std::expected<PreviewCanvas, Failure> drawEscPos(std::span<std::uint8_t const> bytes, PaperWidth paper)
{
    // Each call gets a fresh interpreter, so no printer state or QR data carries over from one
    // ticket to the next.
    return Interpreter(bytes, paper).run();
}

}
