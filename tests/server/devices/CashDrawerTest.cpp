#include "CashDrawer.h"

#include "RecordingSink.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace pexolin;
using pexolin::testing::RecordingSink;
using pexolin::testing::SinkFaults;
using pexolin::testing::SinkRecord;

namespace {

using ByteVector = std::vector<std::uint8_t>;

// ESC p 0 25 250: pin 2, 50 ms on, 500 ms off.
ByteVector const pulse { 0x1B, 0x70, 0x00, 0x19, 0xFA };

DrawerRequest request(std::string type, std::optional<std::string> host = {}, std::optional<std::uint16_t> vendor = {}, std::optional<std::uint16_t> product = {})
{
    return DrawerRequest { std::move(type), std::move(host), vendor, product };
}

}

TEST(CashDrawer, ConnectionTypesAreComparedAfterLowerCasing)
{
    struct Case {
        std::string text;
        std::string lower;
    } const cases[] = {
        { "USB", "usb" },
        { "Network", "network" },
        { "NETWORK", "network" },
        { "usb", "usb" },
        { "", "" },
        { "Serial-2", "serial-2" },
        { "NETWOR\xE2\x84\xAA", "network" },                     // U+212A KELVIN SIGN lower-cases to "k"
        { "\xC3\x9C" "SB", "\xC3\x9C" "sb" },                    // non-ASCII letters are kept as they are
        { "\xC4\xB0", "\xC4\xB0" },                              // U+0130 cannot become plain "i"
    };
    for (auto const& c : cases)
        EXPECT_EQ(lowerCaseConnectionType(c.text), c.lower) << c.text;
}

TEST(CashDrawer, TheRequestChoosesTheTransport)
{
    std::string const fallback = "192.168.1.220";
    struct Case {
        char const* name;
        DrawerRequest request;
        std::optional<DrawerJob> job;
        std::string failure;
    } const cases[] = {
        { "usb", request("Usb", "10.0.0.9", 0x04B8, 0x0E15), UsbDrawerJob { 0x04B8, 0x0E15 }, "" },
        { "usb without ids", request("usb"), std::nullopt, "Missing vendor_id for USB connection" },
        { "usb without product", request("USB", {}, 0x04B8), std::nullopt, "Missing product_id for USB connection" },
        { "usb without vendor", request("USB", {}, {}, 0x0E15), std::nullopt, "Missing vendor_id for USB connection" },
        { "network with host", request("network", "127.0.0.1", 1, 2), NetworkDrawerJob { "127.0.0.1", 9100 }, "" },
        { "network, default host", request("NETWORK"), NetworkDrawerJob { fallback, 9100 }, "" },
        { "network, empty host kept", request("network", ""), NetworkDrawerJob { "", 9100 }, "" },
        { "network with a Kelvin sign", request("networ\xE2\x84\xAA"), NetworkDrawerJob { fallback, 9100 }, "" },
        { "serial", request("serial", "127.0.0.1", 1, 2), std::nullopt, "Invalid connection type" },
        { "windows printer", request("windows"), std::nullopt, "Invalid connection type" },
        { "empty", request(""), std::nullopt, "Invalid connection type" },
        { "padded", request(" usb", {}, 1, 2), std::nullopt, "Invalid connection type" },
    };
    for (auto const& c : cases) {
        auto job = chooseDrawerJob(c.request, fallback, 9100);
        if (!c.job) {
            ASSERT_FALSE(job) << c.name;
            EXPECT_EQ(job.error().message, c.failure) << c.name;
            EXPECT_EQ(drawerStatus(std::unexpected(job.error())), "Failed to open drawer: " + c.failure) << c.name;
            continue;
        }
        ASSERT_TRUE(job) << c.name;
        ASSERT_EQ(job->index(), c.job->index()) << c.name;
        if (auto* usb = std::get_if<UsbDrawerJob>(&*job)) {
            EXPECT_EQ(usb->vendorId, std::get<UsbDrawerJob>(*c.job).vendorId) << c.name;
            EXPECT_EQ(usb->productId, std::get<UsbDrawerJob>(*c.job).productId) << c.name;
        } else {
            EXPECT_EQ(std::get<NetworkDrawerJob>(*job).host, std::get<NetworkDrawerJob>(*c.job).host) << c.name;
            EXPECT_EQ(std::get<NetworkDrawerJob>(*job).port, 9100) << c.name;
        }
    }
}

namespace {

// Transports that hand out recording sinks and remember what was asked of them.
struct RecordedTransports {
    std::shared_ptr<SinkRecord> record = std::make_shared<SinkRecord>();
    SinkFaults faults;
    std::optional<DeviceError> openError;
    std::vector<std::string> calls;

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
    for (DrawerJob job : { DrawerJob { UsbDrawerJob { 0x04B8, 0x0E15 } }, DrawerJob { NetworkDrawerJob { "192.168.1.220", 9100 } } }) {
        RecordedTransports recorded;
        auto outcome = openDrawer(job, recorded.transports());
        ASSERT_TRUE(outcome);
        EXPECT_EQ(drawerStatus(outcome), "Drawer opened successfully");
        ASSERT_EQ(recorded.record->writes.size(), 1u);
        EXPECT_EQ(recorded.record->writes[0], pulse);
        EXPECT_EQ(recorded.record->flushCalls, 0u);
        EXPECT_TRUE(recorded.record->destroyed);
        ASSERT_EQ(recorded.calls.size(), 1u);
        EXPECT_EQ(recorded.calls[0], job.index() == 0 ? "usb 1208:3605" : "network 192.168.1.220:9100");
    }
}

TEST(CashDrawer, FailuresShowOnlyTheOutermostMessage)
{
    DrawerJob const usb = UsbDrawerJob { 0x04B8, 0x0E15 };
    DrawerJob const network = NetworkDrawerJob { "printer.local", 9100 };
    {
        RecordedTransports recorded;
        recorded.openError = DeviceError::io("USB device not found");
        auto outcome = openDrawer(usb, recorded.transports());
        ASSERT_FALSE(outcome);
        ASSERT_TRUE(outcome.error().cause);
        EXPECT_EQ(outcome.error().cause->message, "IO error: USB device not found");
        EXPECT_EQ(drawerStatus(outcome), "Failed to open drawer: Failed to open USB driver");
    }
    {
        RecordedTransports recorded;
        recorded.openError = DeviceError::io("Connection refused");
        EXPECT_EQ(drawerStatus(openDrawer(network, recorded.transports())), "Failed to open drawer: Failed to open network driver");
    }
    {
        RecordedTransports recorded;
        recorded.faults.failWrite = 1;
        recorded.faults.error = DeviceError::io("endpoint STALL condition");
        EXPECT_EQ(drawerStatus(openDrawer(usb, recorded.transports())), "Failed to open drawer: IO error: endpoint STALL condition");
        EXPECT_TRUE(recorded.record->destroyed);
    }
}
