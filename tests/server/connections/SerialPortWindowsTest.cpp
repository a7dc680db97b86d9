#include "SerialPortWindows.h"

#include "ConnectionSelection.h"
#include "SerialPrinterSink.h"
#include "Transports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using namespace pexolin;

TEST(SerialPortWindows, ChoosesTheFirstPortOfTheUsbDevice)
{
    std::vector<WindowsSerialPort> const ports {
        { "COM1", std::nullopt },
        { "COM3", UsbIds { 0x04B8, 0x0202 } },
        { "COM4", UsbIds { 0x04B8, 0x0E15 } },
        { "COM5", UsbIds { 0x04B8, 0x0E15 } },
    };
    EXPECT_EQ(chooseSerialPort(ports, 0x04B8, 0x0E15), "COM4");
    EXPECT_EQ(chooseSerialPort(ports, 0x04B8, 0x0202), "COM3");
    EXPECT_EQ(chooseSerialPort(ports, 0x0DD4, 0x0186), std::nullopt);
    EXPECT_EQ(chooseSerialPort({}, 0x04B8, 0x0E15), std::nullopt);
}

// Under Wine, with a pty mapped as a COM port (scripts/check-windows-bridge
// names it in PEXOLIN_WINE_COM_PORT and checks on the pty that every byte
// arrived unchanged). Wine's SetupAPI lists no devices, so no port has USB
// identifiers there and the lookup by identifiers is the one step replaced:
// the real USB layer fails to find the printer, the fallback takes the mapped
// port, and the system's serial transport prints through it.
TEST(SerialPortWindows, PrintsThroughAComPortOfTheSystem)
{
    char const* mapped = std::getenv("PEXOLIN_WINE_COM_PORT");
    if (!mapped)
        GTEST_SKIP() << "PEXOLIN_WINE_COM_PORT names no COM port";
    std::string const portName = mapped;

    auto const ports = listWindowsSerialPorts();
    ASSERT_TRUE(ports);
    auto const listed = std::ranges::find_if(*ports, [&](WindowsSerialPort const& port) { return port.portName == portName; });
    ASSERT_NE(listed, ports->end()) << portName << " is not listed";
    EXPECT_FALSE(listed->usb);

    Transports transports = systemTransports();
    transports.findSerialPort = [&](std::uint16_t, std::uint16_t) -> std::optional<std::string> { return portName; };
    transports.listInstalledPrinters = []() -> std::expected<std::vector<WindowsPrinter>, DeviceError> {
        ADD_FAILURE() << "the spooler must not be consulted when a serial port is there";
        return std::unexpected(DeviceError::io("not consulted"));
    };
    std::vector<std::uint8_t> ticket;
    for (int round = 0; round < 8; ++round)
        for (int value = 0; value < 256; ++value)
            ticket.push_back(static_cast<std::uint8_t>(value));
    constexpr char tail[] = "\x1b@Pexolin serial\n\x1dV\x00"; // the cut's own NUL included
    ticket.insert(ticket.end(), tail, tail + sizeof tail - 1);

    bool rendered = false;
    auto outcome = usbPrintOperation(0x04B8, 0x0E15, transports, [&](std::unique_ptr<PrinterSink> sink) -> std::expected<void, Failure> {
        rendered = true;
        // In three writes, as the renderer cuts a ticket.
        std::span<std::uint8_t const> const all(ticket);
        for (auto part : { all.subspan(0, 1000), all.subspan(1000, 1048), all.subspan(2048) })
            if (auto written = sink->write(part); !written)
                return std::unexpected(Failure { written.error().display() });
        if (auto flushed = sink->flush(); !flushed)
            return std::unexpected(Failure { flushed.error().display() });
        return {};
    });
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(rendered);
}
