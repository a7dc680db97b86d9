#include "CashDrawer.h"

#include <type_traits>

namespace pexolin {

std::expected<void, Failure> openDrawer(PrinterAddress const& printer, Transports const& transports)
{
    SinkResult sink = std::visit(
        [&](auto const& chosen) -> SinkResult {
            if constexpr (std::is_same_v<std::decay_t<decltype(chosen)>, UsbPrinterAddress>)
                return transports.openUsb(chosen.vendorId, chosen.productId);
            else
                return transports.openNetwork(chosen.host, chosen.port, std::nullopt);
        },
        printer);
    if (!sink) {
        bool const usb = std::holds_alternative<UsbPrinterAddress>(printer);
        return std::unexpected(Failure::openingDriver(usb ? "USB" : "network", sink.error()));
    }
    // The sink is a local: it is destroyed, closing the connection, on both
    // paths below. These sinks do not buffer, so there is nothing to flush.
    auto written = (*sink)->write(drawerKickPulse);
    if (!written)
        return std::unexpected(Failure::from(written.error()));
    return {};
}

}
