#pragma once

#include "DeviceError.h"
#include "PrinterSink.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace pexolin {

// The line settings the bridge opens every printer port with: 9600 baud,
// 8 data bits, no parity, 1 stop bit, no flow control.
struct SerialSettings {
    std::uint32_t baudRate { 9600 };
    std::uint8_t dataBits { 8 };
    std::uint8_t stopBits { 1 };
};

// One open port as the system gives it, one member per call the port makes;
// the destructor closes it. SerialPortLibserialport.cpp implements it on
// libserialport, SerialPortWindows.cpp on the Win32 comm API; each turns its
// own return codes into DeviceErrors with the system's text. Time-outs given
// here are at least one millisecond (zero means no limit to both systems).
class SerialLine {
public:
    virtual ~SerialLine() = default;

    // Opens the port by the name the port list reports (a device path here,
    // "COM3" on Windows). Fails with "serial port not found: <name>" when
    // there is no such port, or with the system's text.
    static std::expected<std::unique_ptr<SerialLine>, DeviceError> open(std::string const& portName);

    // Sets the line up; parity and flow control are always off.
    virtual std::expected<void, DeviceError> configure(SerialSettings const& settings) = 0;
    // Writes at most `bytes.size()` bytes, waiting at most `timeout` for the
    // first of them to go; returns how many went, zero when none did.
    virtual std::expected<std::size_t, DeviceError> writeSome(Bytes bytes, std::chrono::milliseconds timeout) = 0;
    // The most one writeSome may be handed: the bound applies to the whole
    // call on some systems, so a call must be short enough to pass in time.
    virtual std::size_t largestWrite() const = 0;
    // Waits at most `timeout` for input; returns what came, zero when nothing did.
    virtual std::expected<std::size_t, DeviceError> readSome(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) = 0;
    // Waits until the output has been handed to the device.
    virtual std::expected<void, DeviceError> drain() = 0;

protected:
    SerialLine() = default;
};

// An open serial port, owned exclusively; destruction closes it. Ports are
// always opened with SerialSettings' printer settings. The logic lives here,
// the system calls in the SerialLine beneath.
class SerialPort {
public:
    static constexpr std::chrono::milliseconds progressTimeout { 1000 };

    // Opens and sets up the port. Fails with "serial port not found: <name>"
    // or the system's description of the error.
    static std::expected<SerialPort, DeviceError> open(std::string const& portName);
    // Sets up a line already open (tests bring their own).
    static std::expected<SerialPort, DeviceError> over(std::unique_ptr<SerialLine> line);

    // Writes every byte. Each chunk must make some progress within
    // progressTimeout: a whole ticket at 9600 baud takes seconds, so the limit
    // is on a stalled port, not on the length of the data. Bytes written
    // before a failure stay written. A stalled port fails with "timed out
    // writing to the serial port".
    std::expected<void, DeviceError> writeAll(Bytes bytes, std::chrono::milliseconds progressTimeout = SerialPort::progressTimeout);

    // Waits at most `timeout` for bytes from the device and stores up to
    // buffer.size() of them; zero when none came in time.
    std::expected<std::size_t, DeviceError> readSome(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout);

    // Waits until the output buffers have been handed to the device.
    std::expected<void, DeviceError> drain();

private:
    explicit SerialPort(std::unique_ptr<SerialLine> line);

    std::unique_ptr<SerialLine> m_line;
};

// The name of the first port in the system's list that belongs to a USB
// device with this vendor and product identifier. Ports of any other kind are
// skipped even when they report the same pair. A list that cannot be read
// counts as no port: the caller falls back further instead of failing.
std::optional<std::string> findSerialPort(std::uint16_t vendorId, std::uint16_t productId);

}
