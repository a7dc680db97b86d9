#pragma once

#include "Failure.h"
#include "PrinterSink.h"
#include "RenderTicket.h"
#include "SerialPort.h"
#include "Transports.h"

#include <expected>
#include <memory>
#include <span>
#include <string>

namespace pexolin {

// A printer behind a serial (COM) port that belongs to a USB device, reached
// only when the USB printer itself cannot be claimed. Writes go to the port at
// once; flush waits until the port has handed everything to the device.
class SerialPrinterSink final : public PrinterSink {
public:
    // Opens the port at 9600 8N1 without flow control. Fails with an I/O
    // DeviceError carrying the serial library's description.
    static std::expected<std::unique_ptr<SerialPrinterSink>, DeviceError> open(std::string portName);

    // Writes all bytes; fails when the port makes no progress for a second.
    std::expected<void, DeviceError> write(Bytes bytes) override;
    // Drains the port's output buffers.
    std::expected<void, DeviceError> flush() override;

    // Waits at most `timeout` for bytes from the printer (status answers);
    // zero when none came in time.
    std::expected<std::size_t, DeviceError> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override;
    bool canRead() const override { return true; }

    std::string const& portName() const { return m_portName; }

private:
    SerialPrinterSink(std::string portName, SerialPort port);

    std::string m_portName;
    SerialPort m_port;
};

// Prints one ticket through a serial port: a probe open first, then a sink on
// the same port for the rendering. When the probe cannot open the port the
// port is opened a second time and, if that works, the ticket is printed
// through it; only the second attempt's error is reported.
//
// Failures: "Failed to create serial driver" (the probe opened, the sink did
// not; the sink's error is only the cause), "Failed to open COM port for direct
// commands: " + the second attempt's description, "Failed to write init
// commands to serial port" and "Failed to flush serial port" for the sink's own
// failures after a second attempt, otherwise the renderer's failure unchanged.
std::expected<void, Failure> serialPrintJob(std::string const& portName, OpenSerial const& openSerial, RenderTicket const& render);

}
