/*
 * Turns a request's connection type and ids into the address of one printer, or into the failure
 * text for the caller. The type is lower-cased first, so the comparisons in choosePrinter need
 * only plain lower-case words. USB ids are checked in a step of their own that takes the kind as
 * text, which lets the same check word its failures for another connection kind.
 */
#include "PrinterChoice.h"

namespace pexolin {

std::string asciiLowerCase(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower) {
        // Bytes of multi-byte UTF-8 characters lie outside A-Z whether char is signed or not, so
        // they pass unchanged.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

std::string lowerCaseConnectionType(std::string_view text)
{
    static constexpr std::string_view kelvinSign = "\xE2\x84\xAA";
    std::string lower;
    lower.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto const sign = text.find(kelvinSign, at);
        // Without a further sign, `sign - at` is still huge and substr cuts it to the rest of the
        // text.
        lower += asciiLowerCase(text.substr(at, sign - at));
        if (sign == std::string_view::npos)
            break;
        lower += 'k';
        // Skips all three bytes: "NETWOR" plus the sign has sign = 6, so at becomes 9, the size,
        // and the loop ends with "network".
        at = sign + kelvinSign.size();
    }
    return lower;
}

std::expected<UsbPrinterAddress, Failure> usbDeviceOf(
    std::optional<std::uint16_t> vendorId, std::optional<std::uint16_t> productId, std::string_view kind)
{
    if (!vendorId)
        return std::unexpected(Failure("Missing vendor_id for " + std::string(kind) + " connection"));
    if (!productId)
        return std::unexpected(Failure("Missing product_id for " + std::string(kind) + " connection"));
    return UsbPrinterAddress { *vendorId, *productId };
}

std::expected<PrinterAddress, Failure> choosePrinter(std::string_view connectionType, std::optional<std::string> const& ipAddress,
    std::optional<std::uint16_t> vendorId, std::optional<std::uint16_t> productId, std::string const& defaultHost, std::uint16_t networkPort)
{
    std::string const type = lowerCaseConnectionType(connectionType);
    if (type == "usb") {
        auto device = usbDeviceOf(vendorId, productId, "USB");
        if (!device)
            return std::unexpected(device.error());
        return *device;
    }
    // Ids given along with a network type are ignored.
    if (type == "network")
        return NetworkPrinterAddress { ipAddress.value_or(defaultHost), networkPort };
    return std::unexpected(Failure("Invalid connection type"));
}

}
