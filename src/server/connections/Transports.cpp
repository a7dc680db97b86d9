#include "Transports.h"

#include "InstalledPrinters.h"
#include "NetworkPrinterSink.h"
#include "SerialPort.h"
#include "SerialPrinterSink.h"
#include "SpoolerPrinterSink.h"
#include "UsbPrinterSink.h"

namespace pexolin {

Transports systemTransports()
{
    Transports transports;
    transports.openNetwork = [](std::string const& host, std::uint16_t port, std::optional<std::chrono::milliseconds> connectTimeout) -> SinkResult {
        auto sink = NetworkPrinterSink::open(host, port, connectTimeout);
        if (!sink)
            return std::unexpected(sink.error());
        return std::move(*sink);
    };
    transports.openUsb = [](std::uint16_t vendorId, std::uint16_t productId) -> SinkResult {
        auto sink = UsbPrinterSink::open(vendorId, productId);
        if (!sink)
            return std::unexpected(sink.error());
        return std::move(*sink);
    };
    transports.findSerialPort = findSerialPort;
    transports.openSerial = [](std::string const& portName) -> SinkResult {
        auto sink = SerialPrinterSink::open(portName);
        if (!sink)
            return std::unexpected(sink.error());
        return std::move(*sink);
    };
    transports.listInstalledPrinters = listInstalledPrinters;
    transports.openSpooler = [](std::string const& printerName) -> SinkResult {
        auto sink = SpoolerPrinterSink::open(printerName);
        if (!sink)
            return std::unexpected(sink.error());
        return std::move(*sink);
    };
    return transports;
}

}
