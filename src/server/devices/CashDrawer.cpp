#include "CashDrawer.h"

#include <type_traits>
#include <utility>

namespace pexolin {

std::string lowerCaseConnectionType(std::string_view text)
{
    static constexpr std::string_view kelvinSign = "\xE2\x84\xAA";
    std::string lower;
    lower.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i, kelvinSign.size()) == kelvinSign) {
            lower += 'k';
            i += kelvinSign.size();
            continue;
        }
        char c = text[i++];
        lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return lower;
}

std::expected<DrawerJob, Failure> chooseDrawerJob(DrawerRequest const& request, std::string const& defaultHost, std::uint16_t networkPort)
{
    std::string const type = lowerCaseConnectionType(request.connection_type);
    if (type == "usb") {
        if (!request.vendor_id)
            return std::unexpected(Failure("Missing vendor_id for USB connection"));
        if (!request.product_id)
            return std::unexpected(Failure("Missing product_id for USB connection"));
        return UsbDrawerJob { *request.vendor_id, *request.product_id };
    }
    if (type == "network")
        return NetworkDrawerJob { request.ip_address.value_or(defaultHost), networkPort };
    return std::unexpected(Failure("Invalid connection type"));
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
