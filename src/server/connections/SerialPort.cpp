/*
 * Builds a printer port's operations on the single, bounded calls of a SerialLine. open obtains
 * the system's line and hands it to over, which configures it before constructing a SerialPort, so
 * no port is built on a line whose set-up failed. Time-outs are raised to at least 1 ms on the way
 * down, and byte counts coming back are capped at the size that was asked for.
 */
#include "SerialPort.h"

#include <algorithm>
#include <utility>

namespace pexolin {

namespace {

// Zero means "wait forever" to the systems beneath.
std::chrono::milliseconds atLeastOneMillisecond(std::chrono::milliseconds timeout)
{
    return std::max(timeout, std::chrono::milliseconds(1));
}

}

SerialPort::SerialPort(std::unique_ptr<SerialLine> line)
    : m_line(std::move(line))
{
}

std::expected<SerialPort, DeviceError> SerialPort::open(std::string const& portName)
{
    auto line = SerialLine::open(portName);
    if (!line)
        return std::unexpected(line.error());
    return over(std::move(*line));
}

std::expected<SerialPort, DeviceError> SerialPort::over(std::unique_ptr<SerialLine> line)
{
    // The line closes again when setting it up fails.
    if (auto configured = line->configure(SerialSettings {}); !configured)
        return std::unexpected(configured.error());
    return SerialPort(std::move(line));
}

std::expected<void, DeviceError> SerialPort::writeAll(Bytes bytes, std::chrono::milliseconds progressTimeout)
{
    auto const timeout = atLeastOneMillisecond(progressTimeout);
    // The floor of 1 keeps chunks from being empty, which would send nothing and be reported as a
    // stalled port.
    std::size_t const largest = std::max<std::size_t>(m_line->largestWrite(), 1);
    std::size_t written = 0;
    // Each pass gets the full time-out again, and a partial write counts as progress. With
    // largestWrite at 512, 1200 bytes go as 512, 512 and 176 when each chunk is taken whole.
    while (written < bytes.size()) {
        auto const chunk = bytes.subspan(written, std::min(bytes.size() - written, largest));
        auto const went = m_line->writeSome(chunk, timeout);
        if (!went)
            return std::unexpected(went.error());
        if (*went == 0)
            return std::unexpected(DeviceError::io("timed out writing to the serial port"));
        written += std::min(*went, chunk.size());
    }
    return {};
}

std::expected<std::size_t, DeviceError> SerialPort::readSome(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout)
{
    auto const got = m_line->readSome(buffer, atLeastOneMillisecond(timeout));
    if (!got)
        return got;
    return std::min(*got, buffer.size());
}

std::expected<void, DeviceError> SerialPort::drain()
{
    return m_line->drain();
}

}
