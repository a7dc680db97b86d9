/*
 * Runs two tables of cases against the code that turns a request's printer members into an
 * address. The first table fixes how a connection type is lower-cased. The second passes type,
 * host and ids to choosePrinter along with a fallback host and a port, then compares either the
 * chosen address or the failure text. The Kelvin sign stands in both, so a spelling that
 * lower-cases to "network" must also choose a network printer.
 */
#include "PrinterChoice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

using namespace pexolin;

namespace {

// The members of a request that name a printer: print, drawer and status
// requests all name one the same way.
struct Members {
    std::string type;
    std::optional<std::string> host;
    std::optional<std::uint16_t> vendor;
    std::optional<std::uint16_t> product;
};

// The defaults leave a member absent, which is not the same as empty: request("network") takes the
// fallback host, while request("network", "") keeps the empty one.
Members request(std::string type, std::optional<std::string> host = {}, std::optional<std::uint16_t> vendor = {},
    std::optional<std::uint16_t> product = {})
{
    return Members { std::move(type), std::move(host), vendor, product };
}

}

TEST(PrinterChoice, ConnectionTypesAreComparedAfterLowerCasing)
{
    struct Case {
        std::string text;
        std::string lower;
    } const cases[] = {
        { "USB", "usb" }, { "Network", "network" }, { "NETWORK", "network" }, { "usb", "usb" }, { "", "" }, { "Serial-2", "serial-2" },
        { "NETWOR\xE2\x84\xAA", "network" }, // U+212A KELVIN SIGN lower-cases to "k"
        { "\xC3\x9C"
          "SB",
            "\xC3\x9C"
            "sb" },                 // non-ASCII letters are kept as they are
        { "\xC4\xB0", "\xC4\xB0" }, // U+0130 cannot become plain "i"
    };
    for (auto const& c : cases)
        EXPECT_EQ(lowerCaseConnectionType(c.text), c.lower) << c.text;
}

TEST(PrinterChoice, TheRequestMembersChooseThePrinter)
{
    // Differs from every host a request gives below, so finding it in a result proves the default
    // was used.
    std::string const fallback = "192.168.1.220";
    struct Case {
        char const* name;
        Members request;
        // Empty when the row expects a refusal; only then is the failure text compared.
        std::optional<PrinterAddress> printer;
        std::string failure;
    } const cases[] = {
        { "usb", request("Usb", "10.0.0.9", 0x04B8, 0x0E15), UsbPrinterAddress { 0x04B8, 0x0E15 }, "" },
        { "usb without ids", request("usb"), std::nullopt, "Missing vendor_id for USB connection" },
        { "usb without product", request("USB", {}, 0x04B8), std::nullopt, "Missing product_id for USB connection" },
        { "usb without vendor", request("USB", {}, {}, 0x0E15), std::nullopt, "Missing vendor_id for USB connection" },
        { "network with host", request("network", "127.0.0.1", 1, 2), NetworkPrinterAddress { "127.0.0.1", 9100 }, "" },
        { "network, default host", request("NETWORK"), NetworkPrinterAddress { fallback, 9100 }, "" },
        { "network, empty host kept", request("network", ""), NetworkPrinterAddress { "", 9100 }, "" },
        { "network with a Kelvin sign", request("networ\xE2\x84\xAA"), NetworkPrinterAddress { fallback, 9100 }, "" },
        { "serial", request("serial", "127.0.0.1", 1, 2), std::nullopt, "Invalid connection type" },
        { "windows printer", request("windows"), std::nullopt, "Invalid connection type" },
        { "empty", request(""), std::nullopt, "Invalid connection type" },
        { "padded", request(" usb", {}, 1, 2), std::nullopt, "Invalid connection type" },
    };
    for (auto const& c : cases) {
        // Members of the other connection type are ignored: the "usb" row carries a host and
        // "network with host" carries ids. With both ids absent, the vendor is the one reported.
        auto chosen = choosePrinter(c.request.type, c.request.host, c.request.vendor, c.request.product, fallback, 9100);
        if (!c.printer) {
            ASSERT_FALSE(chosen) << c.name;
            EXPECT_EQ(chosen.error().message, c.failure) << c.name;
            continue;
        }
        ASSERT_TRUE(chosen) << c.name;
        // Must come before the std::get calls below, which throw std::bad_variant_access if the
        // two hold different kinds of address.
        ASSERT_EQ(chosen->index(), c.printer->index()) << c.name;
        if (auto* usb = std::get_if<UsbPrinterAddress>(&*chosen)) {
            EXPECT_EQ(usb->vendorId, std::get<UsbPrinterAddress>(*c.printer).vendorId) << c.name;
            EXPECT_EQ(usb->productId, std::get<UsbPrinterAddress>(*c.printer).productId) << c.name;
        } else {
            EXPECT_EQ(std::get<NetworkPrinterAddress>(*chosen).host, std::get<NetworkPrinterAddress>(*c.printer).host) << c.name;
            EXPECT_EQ(std::get<NetworkPrinterAddress>(*chosen).port, 9100) << c.name;
        }
    }
}
