#pragma once

#include "CodePage858.h"
#include "DeviceError.h"
#include "PrinterSink.h"
#include "RasterImage.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolin {

// ESC a n.
enum class Justification : std::uint8_t {
    Left = 0,
    Center = 1,
    Right = 2,
};

// ESC - n.
enum class UnderlineStyle : std::uint8_t {
    None = 0,
    Single = 1,
    Double = 2,
};

// ESC E n.
enum class Emphasis : std::uint8_t {
    Off = 0,
    On = 1,
};

enum class QrModel : std::uint8_t {
    Model1 = 0,
    Model2 = 1,
    Micro = 2,
};

enum class QrErrorCorrection : std::uint8_t {
    L = 0,
    M = 1,
    Q = 2,
    H = 3,
};

struct QrOptions {
    QrModel model { QrModel::Model1 };
    // Dots per module; printers take at most 15, so larger sizes are sent as 15.
    std::uint8_t moduleSize { 4 };
    QrErrorCorrection errorCorrection { QrErrorCorrection::M };
};

// The ESC/POS commands of one ticket, queued in memory over one printer sink.
//
// Queueing never touches the sink: nothing reaches the printer before
// cutAndFlush, so a ticket that fails to build costs the printer nothing. Each
// queued command later reaches the sink in exactly one write call (an empty one
// as a zero-length write), which keeps QR codes and raster images whole.
//
// Lives for one ticket and belongs to the thread that runs its print job; it
// locks nothing.
class TicketPrinter {
public:
    // Takes the sink over; nothing is written. No code page is selected yet.
    explicit TicketPrinter(std::unique_ptr<PrinterSink> sink);

    TicketPrinter(TicketPrinter const&) = delete;
    TicketPrinter& operator=(TicketPrinter const&) = delete;

    // ESC @; then ESC t again when a code page was already selected, since
    // ESC @ makes the printer forget it.
    void initialize();
    // ESC t n; later text is encoded for this code page.
    void selectCodePage(CodePage codePage);
    // GS ! n. Fails with an input error, queueing nothing, when the width and
    // then the height is outside 1–8.
    std::expected<void, DeviceError> setCharacterSize(unsigned width, unsigned height);
    void setEmphasis(Emphasis emphasis);
    void setUnderline(UnderlineStyle style);
    void setJustification(Justification justification);
    // ESC d n: prints what is buffered and feeds n lines.
    void feedLines(std::uint8_t lines);
    // The text encoded for the selected code page, nothing appended.
    void writeText(std::string_view text);
    // Two commands: the text, then ESC d 1.
    void writeLine(std::string_view text);
    // ESC ? 10 NUL. Deliberately not ESC @: it leaves code page and styles as
    // they are, so callers that need a known style set it themselves.
    void sendReset();
    // CAN.
    void cancelBuffer();
    // The five GS ( k functions that store and print a QR code, as one command.
    // The data bytes go out unchanged (no code page applies). Fails with an
    // input error, queueing nothing, at 7090 bytes or more.
    std::expected<void, DeviceError> printQrCode(std::span<std::uint8_t const> data, QrOptions const& options);
    // CAN, then GS v 0 for the picture in the image file at `path`. On failure
    // the CAN stays queued and the error is an I/O error (see RasterImage.h).
    std::expected<void, DeviceError> printRasterImage(std::string const& path, RasterOptions const& options);
    // CAN, then GS v 0 for a picture in memory; fails like printRasterImage.
    std::expected<void, DeviceError> printPicture(Picture const& picture, RasterOptions const& options);
    // Queues GS V 65 0 (feed and full cut), writes every queued command to the
    // sink and flushes it. Stops at the first failing write with that error,
    // writing nothing more and not flushing; returns the flush's error if that
    // fails. Empties the queue on success.
    std::expected<void, DeviceError> cutAndFlush();

    // What is queued, for inspection.
    std::size_t queuedCommandCount() const { return m_ends.size(); }
    std::span<std::uint8_t const> queuedCommand(std::size_t index) const;

private:
    void queue(std::initializer_list<std::uint8_t> bytes);
    void endCommand() { m_ends.push_back(m_bytes.size()); }

    std::unique_ptr<PrinterSink> m_sink;
    // All queued commands back to back; m_ends[i] is where command i ends.
    // Two growing buffers instead of one allocation per command.
    std::vector<std::uint8_t> m_bytes;
    std::vector<std::size_t> m_ends;
    std::optional<CodePage> m_codePage;
};

}
