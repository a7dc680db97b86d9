#pragma once

#include "DeviceError.h"
#include "PrinterSink.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

struct sp_port;

namespace pexolin {

// The one wrapper around libserialport: every return code of the library is
// turned into a DeviceError here and nowhere else.
//
// An open port, owned exclusively; the destructor closes it. Ports are always
// opened with the printer settings the bridge uses everywhere: 9600 baud,
// 8 data bits, no parity, 1 stop bit, no flow control.
class SerialPort {
public:
    static constexpr std::chrono::milliseconds progressTimeout { 1000 };

    // Opens the port by the name the port list reports (a device path here,
    // "COM3" on Windows). Fails with the library's description of the error.
    static std::expected<SerialPort, DeviceError> open(std::string const& portName);

    SerialPort(SerialPort&&) noexcept;
    SerialPort& operator=(SerialPort&&) noexcept;
    ~SerialPort();

    // Writes every byte. Each chunk must make some progress within
    // progressTimeout: a whole ticket at 9600 baud takes seconds, so the limit
    // is on a stalled port, not on the length of the data. Bytes written
    // before a failure stay written.
    std::expected<void, DeviceError> writeAll(Bytes bytes, std::chrono::milliseconds progressTimeout = SerialPort::progressTimeout);

    // Waits at most `timeout` for bytes from the device and stores up to
    // buffer.size() of them; zero when none came in time.
    std::expected<std::size_t, DeviceError> readSome(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout);

    // Waits until the output buffers have been handed to the device.
    std::expected<void, DeviceError> drain();

private:
    explicit SerialPort(sp_port* port);
    void close();

    sp_port* m_port { nullptr };
};

// The name of the first port in the library's list that belongs to a USB
// device with this vendor and product identifier. Ports of any other kind are
// skipped even when they report the same pair. A list that cannot be read
// counts as no port: the caller falls back further instead of failing.
std::optional<std::string> findSerialPort(std::uint16_t vendorId, std::uint16_t productId);

}
