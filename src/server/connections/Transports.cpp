#include "Transports.h"

#include "NetworkPrinterSink.h"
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
    return transports;
}

}
