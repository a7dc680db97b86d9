#include "Transports.h"

#include "InstalledPrinters.h"
#include "NetworkPrinterSink.h"
#include "SerialPort.h"
#include "SerialPrinterSink.h"
#include "SpoolerPrinterSink.h"
#include "UsbPrinterSink.h"

namespace pexolin {

namespace {

// Every transport's open gives its own sink type; a job needs the interface.
template<typename Sink>
SinkResult asSink(std::expected<std::unique_ptr<Sink>, DeviceError> opened)
{
    if (!opened)
        return std::unexpected(opened.error());
    return std::move(*opened);
}

}

Transports systemTransports()
{
    Transports transports;
    transports.openNetwork = [](std::string const& host, std::uint16_t port, std::optional<std::chrono::milliseconds> connectTimeout) {
        return asSink(NetworkPrinterSink::open(host, port, connectTimeout));
    };
    transports.openUsb = [](std::uint16_t vendorId, std::uint16_t productId) { return asSink(UsbPrinterSink::open(vendorId, productId)); };
    transports.findSerialPort = findSerialPort;
    transports.openSerial = [](std::string const& portName) { return asSink(SerialPrinterSink::open(portName)); };
    transports.listInstalledPrinters = listInstalledPrinters;
    transports.openSpooler = [](std::string const& printerName) { return asSink(SpoolerPrinterSink::open(printerName)); };
    return transports;
}

}
