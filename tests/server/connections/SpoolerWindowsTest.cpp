#include "SpoolerWindows.h"

#include "ConnectionSelection.h"
#include "InstalledPrinters.h"
#include "Spooler.h"
#include "Transports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

using namespace pexolin;

namespace {

// Owns a VARIANT for the table below.
struct Value {
    VARIANT variant;
    Value()
        : variant {}
    {
        VariantInit(&variant);
    }
    static Value text(wchar_t const* text)
    {
        Value value;
        value.variant.vt = VT_BSTR;
        value.variant.bstrVal = SysAllocString(text);
        return value;
    }
    static Value of(VARTYPE type)
    {
        Value value;
        value.variant.vt = type;
        return value;
    }
    Value(Value&& other) noexcept
        : variant(other.variant)
    {
        VariantInit(&other.variant);
    }
    Value(Value const&) = delete;
    ~Value() { VariantClear(&variant); }
};

}

TEST(SpoolerWindows, ListsOnlyPrintersWhoseNameAndDriverAreText)
{
    struct Case {
        char const* name;
        Value printerName;
        Value driverName;
        std::optional<WindowsPrinter> printer;
    };
    Case cases[] = {
        { "both text", Value::text(L"EPSON TM-T20III Receipt"), Value::text(L"EPSON TM-T20III Receipt5"),
            WindowsPrinter { "EPSON TM-T20III Receipt", "EPSON TM-T20III Receipt5" } },
        { "names beyond ASCII", Value::text(L"Caf\u00e9 \u2014 barra"), Value::text(L"Generic / Text Only"),
            WindowsPrinter { "Caf\xc3\xa9 \xe2\x80\x94 barra", "Generic / Text Only" } },
        { "empty texts are text", Value::text(L""), Value::text(L""), WindowsPrinter { "", "" } },
        { "null driver", Value::text(L"POS-80"), Value::of(VT_NULL), std::nullopt },
        { "no driver property", Value::text(L"POS-80"), Value(), std::nullopt },
        { "numeric name", Value::of(VT_I4), Value::text(L"Generic / Text Only"), std::nullopt },
        { "BSTR without a string", Value::of(VT_BSTR), Value::text(L"Generic / Text Only"), std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(printerFromProperties(c.printerName.variant, c.driverName.variant), c.printer) << c.name;
}

// Under Wine, with a CUPS queue of a private cupsd that prints to a loopback
// fake printer (scripts/check-windows-bridge names the queue in
// PEXOLIN_WINE_SPOOLER_QUEUE and checks that the printer receives exactly
// these bytes). Wine's winspool reaches CUPS, but its WMI lists no printers:
// when the queue is not in the WMI list, the list is given here and says so,
// and everything else is the system's own: the USB layer finds no printer,
// no serial port has the identifiers, the vendor's name picks the queue from
// the list, and winspool prints the RAW job.
TEST(SpoolerWindows, PrintsTheUsbFallbackAsARawJobOfTheSystem)
{
    char const* queue = std::getenv("PEXOLIN_WINE_SPOOLER_QUEUE");
    if (!queue)
        GTEST_SKIP() << "PEXOLIN_WINE_SPOOLER_QUEUE names no printer";
    std::string const queueName = queue;

    Transports transports = systemTransports();
    auto const listed = listInstalledPrinters();
    bool const wmiListsQueue = listed
        && std::ranges::any_of(*listed, [&](WindowsPrinter const& printer) { return printer.Name == queueName; });
    // The listing itself must work (Wine's WMI answers with no printers).
    EXPECT_TRUE(listed) << listed.error().display();
    std::cout << "WMI lists " << (listed ? std::to_string(listed->size()) + " printer(s)" : "nothing: " + listed.error().display())
              << (wmiListsQueue ? ", the queue among them" : "; the installed printers are given") << std::endl;
    if (!wmiListsQueue) {
        // A PDF printer first: the vendor's name must pick the receipt printer.
        transports.listInstalledPrinters = [&]() -> std::expected<std::vector<WindowsPrinter>, DeviceError> {
            return std::vector<WindowsPrinter> { { "Microsoft Print to PDF", "Microsoft Print To PDF" },
                { queueName, "Generic / Text Only" } };
        };
    }
    transports.openSerial = [](std::string const& portName) -> SinkResult {
        ADD_FAILURE() << "no serial port has the printer's identifiers, yet " << portName << " was opened";
        return std::unexpected(DeviceError::io("not expected"));
    };

    std::vector<std::uint8_t> ticket;
    for (int round = 0; round < 4; ++round)
        for (int value = 0; value < 256; ++value)
            ticket.push_back(static_cast<std::uint8_t>(value));
    constexpr char tail[] = "\x1b@Pexolin spooler\n\x1dV\x00"; // the cut's own NUL included
    ticket.insert(ticket.end(), tail, tail + sizeof tail - 1);

    auto outcome = usbPrintOperation(0x04B8, 0x0E15, transports, [&](std::unique_ptr<PrinterSink> sink) -> std::expected<void, Failure> {
        std::span<std::uint8_t const> const all(ticket);
        for (auto part : { all.subspan(0, 700), all.subspan(700) })
            if (auto written = sink->write(part); !written)
                return std::unexpected(Failure { written.error().display() });
        if (auto flushed = sink->flush(); !flushed)
            return std::unexpected(Failure { flushed.error().display() });
        return {};
    });
    ASSERT_TRUE(outcome) << outcome.error().message;
}
