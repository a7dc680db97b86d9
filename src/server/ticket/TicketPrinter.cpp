/*
 * Encodes printer operations as ESC/POS bytes in one growing buffer and records where each command
 * ends. Fixed sequences go through queue, while text, QR data and pictures are appended directly
 * and closed with an end mark afterwards. That mark must follow every successful append, since
 * bytes left unmarked would become part of the next command. The selected code page is shared
 * state: it steers text encoding and is sent again by initialize. cutAndFlush finally walks the
 * end marks to slice the buffer into sink writes.
 */
#include "TicketPrinter.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <algorithm>
#include <string>
#include <utility>

namespace pexolin {

namespace {

// Room for a typical ticket without images, so building one rarely reallocates.
constexpr std::size_t typicalTicketBytes = 1024;
constexpr std::size_t typicalTicketCommands = 96;

// The largest QR symbol (version 40, numeric data) holds 7089 characters;
// longer data cannot become a symbol at all.
constexpr std::size_t qrDataLimit = 7090;

}

TicketPrinter::TicketPrinter(std::unique_ptr<PrinterSink> sink)
    : m_sink(std::move(sink))
{
    m_bytes.reserve(typicalTicketBytes);
    m_ends.reserve(typicalTicketCommands);
}

void TicketPrinter::queue(std::initializer_list<std::uint8_t> bytes)
{
    m_bytes.insert(m_bytes.end(), bytes);
    endCommand();
}

std::span<std::uint8_t const> TicketPrinter::queuedCommand(std::size_t index) const
{
    // A command starts where the previous one ended: with ends 2 and 5, command 1 is the 3 bytes
    // from offset 2. The index must be below queuedCommandCount, as nothing here checks it.
    std::size_t const begin = index == 0 ? 0 : m_ends[index - 1];
    return { m_bytes.data() + begin, m_ends[index] - begin };
}

void TicketPrinter::initialize()
{
    queue({ 0x1B, 0x40 });
    if (m_codePage)
        queue({ 0x1B, 0x74, static_cast<std::uint8_t>(*m_codePage) });
}

void TicketPrinter::selectCodePage(CodePage codePage)
{
    // writeText encodes at once, so text queued before this call keeps the bytes of the earlier
    // selection.
    m_codePage = codePage;
    queue({ 0x1B, 0x74, static_cast<std::uint8_t>(codePage) });
}

std::expected<void, DeviceError> TicketPrinter::setCharacterSize(unsigned width, unsigned height)
{
    if (width < 1 || width > 8)
        return std::unexpected(DeviceError::input("invalid text_size width: " + std::to_string(width)));
    if (height < 1 || height > 8)
        return std::unexpected(DeviceError::input("invalid text_size height: " + std::to_string(height)));
    // Width goes in the high four bits and height in the low four, each less one: width 2 and
    // height 3 give 1 * 16 + 2 = 0x12.
    queue({ 0x1D, 0x21, static_cast<std::uint8_t>((width - 1) * 16 + (height - 1)) });
    return {};
}

void TicketPrinter::setEmphasis(Emphasis emphasis)
{
    queue({ 0x1B, 0x45, static_cast<std::uint8_t>(emphasis) });
}

void TicketPrinter::setUnderline(UnderlineStyle style)
{
    queue({ 0x1B, 0x2D, static_cast<std::uint8_t>(style) });
}

void TicketPrinter::setJustification(Justification justification)
{
    queue({ 0x1B, 0x61, static_cast<std::uint8_t>(justification) });
}

void TicketPrinter::feedLines(std::uint8_t lines)
{
    queue({ 0x1B, 0x64, lines });
}

void TicketPrinter::writeText(std::string_view text)
{
    appendTicketText(m_bytes, text, m_codePage);
    endCommand();
}

void TicketPrinter::writeLine(std::string_view text)
{
    writeText(text);
    feedLines(1);
}

void TicketPrinter::sendReset()
{
    queue({ 0x1B, 0x3F, 0x0A, 0x00 });
}

void TicketPrinter::cancelBuffer()
{
    queue({ 0x18 });
}

std::expected<void, DeviceError> TicketPrinter::printQrCode(std::span<std::uint8_t const> data, QrOptions const& options)
{
    if (data.size() >= qrDataLimit) {
        return std::unexpected(
            DeviceError::input("QR code data is too long (" + std::to_string(data.size()) + "), its length should be smaller than 7090"));
    }
    // The length field also counts the three bytes 0x31 0x50 0x30 ahead of the data. It is sent
    // low byte first: 300 data bytes give 303, sent as 0x2F 0x01. The limit above keeps it at 7092
    // or less, so two bytes are enough.
    std::size_t const stored = data.size() + 3;
    auto const model = static_cast<std::uint8_t>(49 + static_cast<std::uint8_t>(options.model));
    auto const moduleSize = std::min<std::uint8_t>(options.moduleSize, 15);
    auto const level = static_cast<std::uint8_t>(48 + static_cast<std::uint8_t>(options.errorCorrection));
    m_bytes.insert(m_bytes.end(),
        {
            0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, model, 0x00, // fn 65: model
            0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, moduleSize,  // fn 67: module size
            0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, level,       // fn 69: error correction
            0x1D, 0x28, 0x6B, static_cast<std::uint8_t>(stored & 0xFF), static_cast<std::uint8_t>(stored >> 8), 0x31, 0x50,
            0x30, // fn 80: store data
        });
    m_bytes.insert(m_bytes.end(), data.begin(), data.end());
    // The first end mark since the model function is set here, which makes all five functions a
    // single command.
    queue({ 0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30 }); // fn 81: print the symbol
    return {};
}

std::expected<void, DeviceError> TicketPrinter::printRasterImage(std::string const& path, RasterOptions const& options)
{
    // Clears whatever a page-mode buffer might still hold before the picture.
    cancelBuffer();
    std::ifstream file(path, std::ios::binary);
    std::vector<std::uint8_t> bytes { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
    if (!file.is_open() || file.bad())
        return std::unexpected(DeviceError::io("unable to open file \"" + path + "\": " + std::strerror(errno)));
    auto picture = decodeRasterPicture(bytes, options);
    if (!picture)
        return std::unexpected(std::move(picture.error()));
    // A failed append leaves m_bytes as it was, so returning without an end mark keeps both
    // buffers consistent.
    if (auto appended = appendRasterCommand(m_bytes, *picture, options); !appended)
        return appended;
    endCommand();
    return {};
}

std::expected<void, DeviceError> TicketPrinter::printPicture(Picture const& picture, RasterOptions const& options)
{
    cancelBuffer();
    if (auto appended = appendRasterCommand(m_bytes, picture, options); !appended)
        return appended;
    endCommand();
    return {};
}

std::expected<void, DeviceError> TicketPrinter::cutAndFlush()
{
    queue({ 0x1D, 0x56, 0x41, 0x00 });
    std::size_t begin = 0;
    for (std::size_t const end : m_ends) {
        if (auto written = m_sink->write({ m_bytes.data() + begin, end - begin }); !written)
            return written;
        begin = end;
    }
    if (auto flushed = m_sink->flush(); !flushed)
        return flushed;
    // Reached only after a successful flush; an earlier return keeps the whole queue, cut
    // included. The code page selection survives the clearing.
    m_bytes.clear();
    m_ends.clear();
    return {};
}

}
