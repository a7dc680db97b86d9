/*
 * Opens the drawer through transports that record instead of reaching a printer, then checks the
 * calls, the bytes and the error texts. A test sets the faults it wants, hands the transports over
 * and reads the shared record once the drawer call has returned.
 */
#include "CashDrawer.h"

#include "ByteVector.h"
#include "DrawerPulse.h"
#include "RecordingSink.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace pexolin;
using pexolin::test::RecordingSink;
using pexolin::test::SinkFaults;
using pexolin::test::SinkRecord;

namespace {

using pexolin::ByteVector;

// ESC p 0 25 250: pin 2, 50 ms on, 500 ms off.
ByteVector const& pulse = pexolin::test::drawerPulse;

// Transports that hand out recording sinks and remember what was asked of them.
struct RecordedTransports {
    // Shared with the sinks, so that it can still be read after the drawer code has destroyed
    // them.
    std::shared_ptr<SinkRecord> record = std::make_shared<SinkRecord>();
    SinkFaults faults;
    // When set, both kinds of open fail with this error, after the call has been noted.
    std::optional<DeviceError> openError;
    std::vector<std::string> calls;

    // The functions returned hold a pointer to this object, so it must outlive them and stay where
    // it is. They read the faults and the open error at the time of the call.
    Transports transports()
    {
        Transports t;
        t.openNetwork = [this](std::string const& host, std::uint16_t port, std::optional<std::chrono::milliseconds> timeout) -> SinkResult {
            calls.push_back("network " + host + ":" + std::to_string(port) + (timeout ? " with time-out" : ""));
            if (openError)
                return std::unexpected(*openError);
            return RecordingSink::open(record, faults);
        };
        t.openUsb = [this](std::uint16_t vendor, std::uint16_t product) -> SinkResult {
            calls.push_back("usb " + std::to_string(vendor) + ":" + std::to_string(product));
            if (openError)
                return std::unexpected(*openError);
            return RecordingSink::open(record, faults);
        };
        return t;
    }
};

}

TEST(CashDrawer, ThePulseIsTheOnlyWriteAndTheSinkIsClosedAfterIt)
{
    for (PrinterAddress printer :
        { PrinterAddress { UsbPrinterAddress { 0x04B8, 0x0E15 } }, PrinterAddress { NetworkPrinterAddress { "192.168.1.220", 9100 } } }) {
        RecordedTransports recorded;
        auto outcome = openDrawer(printer, recorded.transports());
        ASSERT_TRUE(outcome);
        // Asserted before the first write is read, since indexing an empty list would be
        // undefined.
        ASSERT_EQ(recorded.record->writes.size(), 1u);
        EXPECT_EQ(recorded.record->writes[0], pulse);
        EXPECT_EQ(recorded.record->flushCalls, 0u);
        EXPECT_TRUE(recorded.record->destroyed);
        ASSERT_EQ(recorded.calls.size(), 1u);
        // Index 0 is the USB address. Its ids are noted in decimal: 0x04B8 is 1208 and 0x0E15 is
        // 3605.
        EXPECT_EQ(recorded.calls[0], printer.index() == 0 ? "usb 1208:3605" : "network 192.168.1.220:9100");
    }
}

TEST(CashDrawer, FailuresShowOnlyTheOutermostMessage)
{
    PrinterAddress const usb = UsbPrinterAddress { 0x04B8, 0x0E15 };
    PrinterAddress const network = NetworkPrinterAddress { "printer.local", 9100 };
    {
        RecordedTransports recorded;
        recorded.openError = DeviceError::io("USB device not found");
        auto outcome = openDrawer(usb, recorded.transports());
        ASSERT_FALSE(outcome);
        // The transport's own error is kept as the cause, while the message shown names only the
        // step that failed.
        ASSERT_TRUE(outcome.error().cause);
        EXPECT_EQ(outcome.error().cause->message, "IO error: USB device not found");
        EXPECT_EQ(outcome.error().message, "Failed to open USB driver");
    }
    {
        RecordedTransports recorded;
        recorded.openError = DeviceError::io("Connection refused");
        EXPECT_EQ(openDrawer(network, recorded.transports()).error().message, "Failed to open network driver");
    }
    {
        RecordedTransports recorded;
        // Here the open succeeds and the pulse itself fails. That error is not wrapped, so the
        // device's text is the outermost message.
        recorded.faults.failWrite = 1;
        recorded.faults.error = DeviceError::io("endpoint STALL condition");
        EXPECT_EQ(openDrawer(usb, recorded.transports()).error().message, "IO error: endpoint STALL condition");
        // The sink must be closed on the failure path too.
        EXPECT_TRUE(recorded.record->destroyed);
    }
}
