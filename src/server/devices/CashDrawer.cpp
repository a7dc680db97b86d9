#include "CashDrawer.h"

#include <type_traits>
#include <utility>

namespace pexolin {

std::expected<DrawerJob, Failure> chooseDrawerJob(DrawerRequest const& request, std::string const& defaultHost, std::uint16_t networkPort)
{
    return choosePrinter(request.connection_type, request.ip_address, request.vendor_id, request.product_id, defaultHost, networkPort);
}

std::expected<void, Failure> openDrawer(DrawerJob const& job, Transports const& transports)
{
    SinkResult sink = std::visit(
        [&](auto const& chosen) -> SinkResult {
            if constexpr (std::is_same_v<std::decay_t<decltype(chosen)>, UsbDrawerJob>)
                return transports.openUsb(chosen.vendorId, chosen.productId);
            else
                return transports.openNetwork(chosen.host, chosen.port, std::nullopt);
        },
        job);
    if (!sink) {
        bool const usb = std::holds_alternative<UsbDrawerJob>(job);
        return std::unexpected(Failure::wrap(usb ? "Failed to open USB driver" : "Failed to open network driver", sink.error()));
    }
    // The sink is a local: it is destroyed, closing the connection, on both
    // paths below. These sinks do not buffer, so there is nothing to flush.
    auto written = (*sink)->write(drawerKickPulse);
    if (!written)
        return std::unexpected(Failure::from(written.error()));
    return {};
}

std::string drawerStatus(std::expected<void, Failure> const& outcome)
{
    if (outcome)
        return "Drawer opened successfully";
    return "Failed to open drawer: " + outcome.error().message;
}

}
