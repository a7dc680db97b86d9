#include "ConnectionSelection.h"

#include "PrinterChoice.h"
#include "SerialPrinterSink.h"

#include <algorithm>
#include <array>
#include <utility>

namespace pexolin {

namespace {

constexpr std::array<std::string_view, 2> hpKeywords { "hp", "hewlett" };
constexpr std::array<std::string_view, 1> canonKeywords { "canon" };
constexpr std::array<std::string_view, 1> epsonKeywords { "epson" };
constexpr std::array<std::string_view, 1> samsungKeywords { "samsung" };
constexpr std::array<std::string_view, 1> posiflexKeywords { "posiflex" };

std::expected<void, Failure> noPrinterAvailable(DeviceError const& usbError)
{
    return std::unexpected(Failure("USB failed and no Windows printer available: " + usbError.display()));
}

}

std::span<std::string_view const> vendorKeywords(std::uint16_t vendorId)
{
    switch (vendorId) {
    case 0x03F0:
        return hpKeywords;
    case 0x04A9:
        return canonKeywords;
    case 0x04B8:
        return epsonKeywords;
    case 0x04E8:
        return samsungKeywords;
    case 0x0D3A:
        return posiflexKeywords;
    default:
        return {};
    }
}

std::optional<std::size_t> chooseInstalledPrinter(std::vector<WindowsPrinter> const& printers, std::uint16_t vendorId)
{
    if (printers.empty())
        return std::nullopt;
    auto const keywords = vendorKeywords(vendorId);
    // Printers are the outer loop: an earlier printer matching any keyword
    // wins over a later one matching an earlier keyword.
    for (std::size_t index = 0; index < printers.size(); ++index) {
        auto const name = asciiLowerCase(printers[index].Name);
        for (auto const keyword : keywords) {
            if (name.find(keyword) != std::string::npos)
                return index;
        }
    }
    return 0;
}

std::expected<void, Failure> networkPrintOperation(std::string const& host, std::uint16_t port,
    std::optional<std::chrono::milliseconds> connectTimeout, Transports const& transports, RenderTicket const& render,
    ReadinessCheck const& readiness)
{
    auto sink = transports.openNetwork(host, port, connectTimeout);
    if (!sink)
        return std::unexpected(Failure::openingDriver("network", sink.error()));
    return renderWhenReady(render, networkPrinterKey(host, port), readiness)(std::move(*sink));
}

std::expected<void, Failure> usbPrintOperation(std::uint16_t vendorId, std::uint16_t productId, Transports const& transports,
    RenderTicket const& render, ReadinessCheck const& readiness)
{
    auto usb = transports.openUsb(vendorId, productId);
    if (usb)
        return renderWhenReady(render, usbPrinterKey(vendorId, productId), readiness)(std::move(*usb));
    DeviceError const usbError = std::move(usb.error());

    // A serial port of the same device is the printer itself; installed
    // printers are only a guess by maker, so they are not consulted then.
    if (auto const portName = transports.findSerialPort(vendorId, productId))
        return serialPrintJob(*portName, transports.openSerial, renderWhenReady(render, serialPrinterKey(*portName), readiness));

    // The listing's own error says nothing the client can act on; the USB
    // error says why the printer was not used directly.
    auto const printers = transports.listInstalledPrinters();
    if (!printers)
        return noPrinterAvailable(usbError);
    auto const chosen = chooseInstalledPrinter(*printers, vendorId);
    if (!chosen)
        return noPrinterAvailable(usbError);

    auto sink = transports.openSpooler((*printers)[*chosen].Name);
    if (!sink)
        return std::unexpected(Failure::from(sink.error()));
    return render(std::move(*sink));
}

}
