/*
 * Turns a request's connection members into one printer address, then opens the matching link and
 * reads the printer's status over it. Serial and spooler requests are settled here and everything
 * else is left to `choosePrinter`, so its checks and messages hold for status requests too. The
 * resulting variant decides which opener of `Transports` is called; once a link is open, the kind
 * of connection no longer matters.
 */
#include "PrinterStatusQuery.h"

#include <type_traits>
#include <utility>

namespace pexolin {

std::expected<StatusTarget, Failure> chooseStatusTarget(std::string_view connectionType, std::optional<std::string> const& ipAddress,
    std::optional<std::uint16_t> vendorId, std::optional<std::uint16_t> productId, std::string const& defaultHost, std::uint16_t networkPort)
{
    // Only the comparisons below use the lowered text; `choosePrinter` gets the caller's own
    // spelling.
    std::string const type = lowerCaseConnectionType(connectionType);
    if (type == "serial") {
        auto device = usbDeviceOf(vendorId, productId, "serial");
        if (!device)
            return std::unexpected(device.error());
        return SerialPrinterAddress { device->vendorId, device->productId };
    }
    // A spooler queue only takes whole jobs: nothing comes back through it.
    if (type == "spooler")
        return std::unexpected(Failure("cannot read status through the system spooler"));
    auto chosen = choosePrinter(connectionType, ipAddress, vendorId, productId, defaultHost, networkPort);
    if (!chosen)
        return std::unexpected(chosen.error());
    // The lambda only widens the type: whatever address `choosePrinter` can return must convert to
    // StatusTarget, or this stops compiling.
    return std::visit([](auto const& address) -> StatusTarget { return address; }, *chosen);
}

namespace {

// Fills the digits from the right, one nibble per pass, so leading zeros stay: 0x04B8 gives
// "04b8".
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
    // Unlike a print job, the status route shows why the printer could not be opened.
    return std::unexpected(Failure(Failure::openingDriverText(driver) + ": " + error.display(), Failure::from(error)));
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
        // The identifiers are resolved to a port before anything is opened, so an absent port and
        // a port that fails to open give different messages.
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

}
