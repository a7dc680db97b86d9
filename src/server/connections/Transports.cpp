/*
 * Builds the table of functions through which jobs and status queries reach real printers. Each
 * entry that opens something calls a concrete sink's open and then adapts the result: asSink hands
 * it on as a plain PrinterSink for printing, while asLink wraps it in a SinkLink for two-way
 * exchanges. Errors from open pass through both adapters unchanged. The lambdas capture nothing,
 * so the table holds no connection, and each call opens a new one owned by its result.
 */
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
    // Moving the pointer out converts it to the interface type, and ownership goes to the job.
    return std::move(*opened);
}

// A sink that can also read, seen as a link: what is sent leaves at once
// (flush), since the printer is to answer it.
template<typename Sink>
class SinkLink final : public PrinterLink {
public:
    explicit SinkLink(std::unique_ptr<Sink> sink)
        : m_sink(std::move(sink))
    {
    }

    std::expected<void, DeviceError> send(Bytes bytes) override
    {
        // A failed write returns at once without flushing, so the caller sees the write's own
        // error.
        if (auto written = m_sink->write(bytes); !written)
            return written;
        return m_sink->flush();
    }

    std::expected<std::size_t, DeviceError> receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override
    {
        return m_sink->read(buffer, timeout);
    }

private:
    std::unique_ptr<Sink> m_sink;
};

template<typename Sink>
LinkResult asLink(std::expected<std::unique_ptr<Sink>, DeviceError> opened)
{
    if (!opened)
        return std::unexpected(opened.error());
    // The link becomes the sink's sole owner, so the connection lives exactly as long as the link.
    return std::make_unique<SinkLink<Sink>>(std::move(*opened));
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
    // Succeeds even for a printer that does not exist, since the sink contacts the spooler only at
    // flush; a wrong name surfaces there.
    transports.openSpooler = [](std::string const& printerName) { return asSink(SpoolerPrinterSink::open(printerName)); };
    // No connect timeout is passed here, unlike openNetwork, so the default of
    // NetworkPrinterSink::open applies.
    transports.openNetworkLink = [](std::string const& host, std::uint16_t port) { return asLink(NetworkPrinterSink::open(host, port)); };
    transports.openUsbLink = [](std::uint16_t vendorId, std::uint16_t productId) {
        return asLink(UsbPrinterSink::open(vendorId, productId));
    };
    transports.openSerialLink = [](std::string const& portName) { return asLink(SerialPrinterSink::open(portName)); };
    return transports;
}

}
