/*
 * Lists emulated USB printers and opens a drawer over USB, first by calling the listing directly
 * and then through the HTTP routes. Devices are added to the bed before anything is listed or
 * sent. The route tests fill in a configuration, move it into a bridge and talk to the bridge's
 * port with a client. Results are compared as text, because ids, fallbacks and status messages are
 * what the caller sees.
 */
#include "UsbPrinterDiscovery.h"

#include "ByteVector.h"
#include "TestBridge.h"
#include "UsbBedTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// USB printer discovery and the drawer over USB with the real libusb against
// emulated printers (run under umockdev-wrapper).

using namespace pexolin;
using namespace pexolin::test;

namespace {

using pexolin::ByteVector;

using UsbDevicesOnLibusb = UsbBedTest;

// Searches by address alone and ignores the bus, so the addresses in a test must differ across
// buses as well. The pointer leads into the list and is valid only as long as the list is; null
// means no such printer.
UsbPrinter const* atAddress(UsbPrinterList const& list, std::uint8_t address)
{
    auto it = std::ranges::find_if(list.printers, [&](UsbPrinter const& p) { return p.device_address == address; });
    return it == list.printers.end() ? nullptr : &*it;
}

// One line per printer for the failure message, with the texts in brackets so that empty ones can
// be seen.
std::string describe(UsbPrinter const& p)
{
    return std::to_string(p.bus_number) + "/" + std::to_string(p.device_address) + " " + p.vendor_id + ":" + p.product_id + " ["
        + p.manufacturer + "] [" + p.product + "] [" + p.serial_number + "]";
}

}

TEST_F(UsbDevicesOnLibusb, DiscoveryListsPrintersWithTheirTextsOrFallbacks)
{
    // Returns its argument unchanged; the parameter type is what turns the nested braces below
    // into a map from string index to descriptor.
    auto withStrings = [](std::map<std::uint8_t, ByteVector> strings) { return strings; };
    // In a raw string descriptor the first byte is the length and the second the type, 3 for a
    // string. So { 2, 3 } is complete but has no text, { 4, 3, 0x00, 0xD8 } holds the lone
    // surrogate 0xD800, and { 8, 3, 'S', 0, 'N', 0 } claims 8 bytes but has 6. Index 0 holds the
    // language list.
    std::vector<FakeUsbPrinterSetup> const setups {
        // The example printer that cannot be opened (no udev rule grants it),
        // with the kernel's printer driver bound as on a real till.
        { .vendorId = 0x04B8, .productId = 0x0E15, .bus = 1, .address = 4, .openable = false, .kernelDriver = "usblp" },
        // Composite: device class 0, printer class on its second interface;
        // its strings are read with the kernel driver left bound.
        { .vendorId = 0x04B8,
            .productId = 0x0202,
            .bus = 1,
            .address = 5,
            .deviceClass = 0,
            .configuration = configurationDescriptor({ { 3, { 0x83 } }, { 7, { 0x01, 0x82 } } }),
            .kernelDriver = "usblp" },
        // Not a printer: mass storage.
        { .vendorId = 0x0781,
            .productId = 0x5567,
            .bus = 1,
            .address = 6,
            .deviceClass = 0,
            .configuration = configurationDescriptor({ { 8, { 0x01, 0x82 } } }) },
        // No manufacturer index; an empty serial number descriptor (length 2).
        { .vendorId = 0x1234,
            .productId = 0x0001,
            .bus = 2,
            .address = 7,
            .manufacturerIndex = 0,
            .strings = withStrings({ { 0, languageDescriptor({ 0x0409 }) }, { 2, stringDescriptor(u"TM-T20") }, { 3, { 2, 3 } } }) },
        // An empty language list.
        { .vendorId = 0x1234, .productId = 0x0002, .bus = 2, .address = 8, .strings = withStrings({ { 0, { 2, 3 } } }) },
        // Broken strings: an unpaired surrogate, a missing descriptor (STALL), a length that disagrees.
        { .vendorId = 0x1234,
            .productId = 0x0003,
            .bus = 2,
            .address = 9,
            .strings = withStrings(
                { { 0, languageDescriptor({ 0x0C0A, 0x0409 }) }, { 1, { 4, 3, 0x00, 0xD8 } }, { 3, { 8, 3, 'S', 0, 'N', 0 } } }) },
        // Non-ASCII text decoded from UTF-16, a surrogate pair included.
        { .vendorId = 0x1234,
            .productId = 0x0004,
            .bus = 2,
            .address = 10,
            .strings = withStrings({ { 0, languageDescriptor({ 0x0C0A }) }, { 1, stringDescriptor(u"Impresión") },
                { 2, stringDescriptor(u"Caja \U0001F5A8") }, { 3, stringDescriptor(u"Ñ-1") } }) },
    };
    for (auto const& setup : setups)
        bed().add(setup);

    auto list = listUsbPrinters();
    // Collected before the count is checked, so that a wrong count shows what was found.
    std::string listed;
    for (auto const& p : list.printers)
        listed += describe(p) + "\n";
    // Seven devices were added; the mass storage one at address 6 must be left out. Going on with
    // a wrong list would only add noise.
    ASSERT_EQ(list.printers.size(), 6u) << listed;
    EXPECT_EQ(atAddress(list, 6), nullptr);
    // Listing only reads: no driver is taken off the printers.
    EXPECT_EQ(bed().detaches(1), 0);
    EXPECT_EQ(bed().driver(1), "usblp");

    // Ids are decimal text without padding: 0x0202 is "514" and 0x1234 is "4660". A text that
    // cannot be read gets its fallback, but a serial number that is present and empty stays "", as
    // at address 7. Only the printer that cannot be opened has the reason added to its
    // manufacturer.
    struct Expected {
        std::uint8_t bus;
        std::uint8_t address;
        char const* vendor;
        char const* product;
        char const* manufacturerText;
        char const* productText;
        char const* serialText;
    } const expected[] = {
        { 1, 4, "1208", "3605", "Unknown (Permission denied)", "USB Printer", "N/A" },
        { 1, 5, "1208", "514", "ACME", "TM-Test", "SN0001" },
        { 2, 7, "4660", "1", "Unknown", "TM-T20", "" },
        { 2, 8, "4660", "2", "Unknown", "USB Printer", "N/A" },
        { 2, 9, "4660", "3", "Unknown", "USB Printer", "N/A" },
        { 2, 10, "4660", "4", "Impresión", "Caja \xF0\x9F\x96\xA8", "Ñ-1" },
    };
    for (auto const& e : expected) {
        // Looked up by address, so the order of the list is not part of the check.
        auto const* printer = atAddress(list, e.address);
        // The address is printed as an int because a std::uint8_t would come out as a character.
        ASSERT_NE(printer, nullptr) << int(e.address);
        EXPECT_EQ(printer->bus_number, e.bus);
        EXPECT_EQ(printer->vendor_id, e.vendor);
        EXPECT_EQ(printer->product_id, e.product);
        EXPECT_EQ(printer->manufacturer, e.manufacturerText) << int(e.address);
        EXPECT_EQ(printer->product, e.productText) << int(e.address);
        EXPECT_EQ(printer->serial_number, e.serialText) << int(e.address);
    }
}

TEST_F(UsbDevicesOnLibusb, TheRouteAnswersWithTheListAsJson)
{
    // A printer that cannot be opened gives fixed fallback texts, so the whole body can be
    // compared.
    bed().add({ .vendorId = 0x04B8, .productId = 0x0E15, .bus = 1, .address = 4, .openable = false });
    BridgeConfig config = testConfig();
    // Set before the configuration is moved into the bridge.
    config.listUsbPrinters = [] { return listUsbPrinters(); };
    TestBridge bridge(std::move(config));
    HttpClient client(bridge.port());
    auto reply = client.send("GET", "/usb-printers");
    EXPECT_EQ(reply.status, 200u);
    // The delimiter x is needed because the body itself contains )" after "denied", which would
    // end a plain raw string there.
    EXPECT_EQ(reply.body,
        R"x({"printers":[{"bus_number":1,"device_address":4,"vendor_id":"1208","product_id":"3605",)x"
        R"x("manufacturer":"Unknown (Permission denied)","product":"USB Printer","serial_number":"N/A"}]})x");
}

TEST_F(UsbDevicesOnLibusb, WithoutPrintersTheListIsEmpty)
{
    // A device is present, but its only interface is mass storage (class 8), so the empty list
    // comes from filtering and not from an empty bus.
    bed().add({ .address = 3, .deviceClass = 0, .configuration = configurationDescriptor({ { 8, { 0x01, 0x82 } } }) });
    BridgeConfig config = testConfig();
    config.listUsbPrinters = [] { return listUsbPrinters(); };
    TestBridge bridge(std::move(config));
    HttpClient client(bridge.port());
    // No printers must give an empty array, not null or a missing field.
    EXPECT_EQ(client.send("GET", "/usb-printers").body, R"({"printers":[]})");
}

TEST_F(UsbDevicesOnLibusb, TheDrawerPulseReachesAUsbPrinter)
{
    // Product 0x0E15 is 3605 in the requests below and 0x0E16 is 3606. Product 1 is never added,
    // so its request fails at the open.
    auto printer = bed().add({ .vendorId = 0x04B8, .productId = 0x0E15, .address = 4 });
    auto stalled = bed().add({ .vendorId = 0x04B8, .productId = 0x0E16, .address = 5, .bulk = FakeBulkMode::Stall });
    BridgeConfig config = testConfig();
    config.transports = loopbackTransports();
    TestBridge bridge(std::move(config));
    HttpClient client(bridge.port());

    // The first body also has an ip_address, which must not turn a USB request into a network one,
    // and spells the type in capitals. The other two show the difference between a failed write,
    // which gives the device's text, and a failed open, which gives the general one.
    struct Case {
        char const* body;
        char const* status;
    } const cases[] = {
        { R"({"connection_type":"USB","vendor_id":1208,"product_id":3605,"ip_address":"127.0.0.1"})", "Drawer opened successfully" },
        { R"({"connection_type":"usb","vendor_id":1208,"product_id":3606})", "Failed to open drawer: IO error: endpoint STALL condition" },
        { R"({"connection_type":"usb","vendor_id":1208,"product_id":1})", "Failed to open drawer: Failed to open USB driver" },
    };
    for (auto const& c : cases) {
        auto reply = client.postJson("/open-drawer", c.body);
        // The HTTP status is 200 even when the drawer did not open; the outcome is in the body.
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, std::string(R"({"status":")") + c.status + R"("})") << c.body;
    }
    // ESC p 0 25 250, once, and nothing else.
    EXPECT_EQ(bed().written(printer), (ByteVector { 0x1B, 0x70, 0x00, 0x19, 0xFA }));
    // One request reached this printer, so one release shows that the interface was given back
    // after it.
    EXPECT_EQ(bed().releases(printer), 1);
    // The failed write must release the interface as well, or the next request could find it busy.
    EXPECT_EQ(bed().releases(stalled), 1);
}
