#include "PrinterStatusQuery.h"

#include <type_traits>
#include <utility>

namespace pexolin {

std::expected<StatusTarget, Failure> chooseStatusTarget(DrawerRequest const& request, std::string const& defaultHost, std::uint16_t networkPort)
{
    std::string const type = lowerCaseConnectionType(request.connection_type);
    if (type == "serial") {
        if (!request.vendor_id)
            return std::unexpected(Failure("Missing vendor_id for serial connection"));
        if (!request.product_id)
            return std::unexpected(Failure("Missing product_id for serial connection"));
        return SerialPrinterAddress { *request.vendor_id, *request.product_id };
    }
    // A spooler queue only takes whole jobs: nothing comes back through it.
    if (type == "spooler")
        return std::unexpected(Failure("cannot read status through the system spooler"));
    auto chosen = choosePrinter(request.connection_type, request.ip_address, request.vendor_id, request.product_id, defaultHost, networkPort);
    if (!chosen)
        return std::unexpected(chosen.error());
    return std::visit([](auto const& address) -> StatusTarget { return address; }, *chosen);
}

namespace {

std::string hex4(std::uint16_t value)
{
    static char const digits[] = "0123456789abcdef";
    std::string text(4, '0');
    for (int i = 3; i >= 0; --i, value >>= 4)
        text[static_cast<std::size_t>(i)] = digits[value & 0xF];
    return text;
}

std::expected<PrinterStatus, Failure> openFailure(char const* driver, DeviceError const& error)
{
    return std::unexpected(Failure(std::string("Failed to open ") + driver + " driver: " + error.display(), Failure::from(error)));
}

}

std::expected<PrinterStatus, Failure> queryPrinterStatus(StatusTarget const& target, Transports const& transports)
{
    std::unique_ptr<PrinterLink> link;
    if (auto const* usb = std::get_if<UsbPrinterAddress>(&target)) {
        auto opened = transports.openUsbLink(usb->vendorId, usb->productId);
        if (!opened)
            return openFailure("USB", opened.error());
        link = std::move(*opened);
    } else if (auto const* network = std::get_if<NetworkPrinterAddress>(&target)) {
        auto opened = transports.openNetworkLink(network->host, network->port);
        if (!opened)
            return openFailure("network", opened.error());
        link = std::move(*opened);
    } else {
        auto const& serial = std::get<SerialPrinterAddress>(target);
        auto port = transports.findSerialPort(serial.vendorId, serial.productId);
        if (!port)
            return std::unexpected(Failure("no serial port belongs to USB device " + hex4(serial.vendorId) + ":" + hex4(serial.productId)));
        auto opened = transports.openSerialLink(*port);
        if (!opened)
            return openFailure("serial", opened.error());
        link = std::move(*opened);
    }
    // The link is a local: it closes on every path out of here.
    return readPrinterStatus(*link);
}

PrinterStatusReply printerStatusReply(std::expected<PrinterStatus, Failure> const& outcome)
{
    if (!outcome)
        return { "Failed to read printer status: " + outcome.error().message, std::nullopt };
    PrinterState state;
    state.online = outcome->online;
    state.cover_open = outcome->coverOpen;
    state.paper = paperText(outcome->paper);
    if (outcome->error)
        state.error = errorCauseText(*outcome->error);
    state.drawer_sensor = drawerSensorText(outcome->drawerSensor);
    return { "Printer status read", std::move(state) };
}

}
