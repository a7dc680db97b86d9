#pragma once

#include "DeviceError.h"
#include "InstalledPrinters.h"
#include "PrinterLink.h"
#include "PrinterSink.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pexolin {

using SinkResult = std::expected<std::unique_ptr<PrinterSink>, DeviceError>;
using OpenSerial = std::function<SinkResult(std::string const& portName)>;

// The ways a job can reach a printer. The bridge is built with the system's
// transports; tests inject their own (for instance a network connector that
// records the host it was asked for and connects to a loopback fake instead).
// Every member is called on a blocking-pool thread and may block.
struct Transports {
    std::function<SinkResult(std::string const& host, std::uint16_t port, std::optional<std::chrono::milliseconds> connectTimeout)> openNetwork;
    std::function<SinkResult(std::uint16_t vendorId, std::uint16_t productId)> openUsb;

    // The USB fallbacks, used only when openUsb fails: the serial port of the
    // same USB device (nullopt when there is none or the list cannot be read),
    // then an installed printer of the system spooler. openSpooler never fails.
    std::function<std::optional<std::string>(std::uint16_t vendorId, std::uint16_t productId)> findSerialPort;
    OpenSerial openSerial;
    std::function<std::expected<std::vector<WindowsPrinter>, DeviceError>()> listInstalledPrinters;
    std::function<SinkResult(std::string const& printerName)> openSpooler;

    // Two-way connections for status queries: the same TCP port, the USB
    // printer interface (bulk OUT and bulk IN), a serial port by name. Each
    // opens the named printer alone: status has no fallbacks.
    std::function<LinkResult(std::string const& host, std::uint16_t port)> openNetworkLink;
    std::function<LinkResult(std::uint16_t vendorId, std::uint16_t productId)> openUsbLink;
    std::function<LinkResult(std::string const& portName)> openSerialLink;
};

// The real transports of this platform.
Transports systemTransports();

}
