/*
 * Tests the printer sink, first its search for endpoints in raw configuration bytes, then opening,
 * writing and reading over an in-memory USB stack. MemoryUsbState holds the scripted answers and
 * the records of each device; the access, device and open-device classes are thin layers that keep
 * references into it. A test sets up the state, opens through openOn(), uses the sink and compares
 * the records. The devices vector must not grow after the open, since the layers would then refer
 * to elements that have moved.
 */
#include "UsbPrinterSink.h"

#include "ByteVector.h"
#include "PrintDeviceError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <memory>
#include <string>
#include <vector>

using namespace pexolin;
using namespace std::chrono_literals;

namespace {

using pexolin::ByteVector;

// Descriptor pieces for the endpoint walk.
ByteVector configHeader()
{
    // The total length in bytes 2 and 3 stays zero even when join() appends descriptors, so the
    // walk has to go by the bytes it is given.
    return { 9, 2, 0, 0, 1, 1, 0, 0xC0, 50 };
}
// The endpoint count is 2 in every case, whatever really follows; the tests vary only the number
// and the alternate setting.
ByteVector interfaceDescriptor(std::uint8_t number, std::uint8_t alternate = 0)
{
    return { 9, 4, number, alternate, 2, 7, 1, 2, 0 };
}
// Bit 7 of the address gives the direction: 0x82 is IN on endpoint 2, 0x01 is OUT on endpoint 1.
// The low two attribute bits give the kind, 1 for isochronous, 2 for bulk and 3 for interrupt.
ByteVector endpoint(std::uint8_t address, std::uint8_t attributes = 2)
{
    return { 7, 5, address, attributes, 64, 0, 0 };
}

ByteVector join(std::initializer_list<ByteVector> parts)
{
    ByteVector all;
    for (auto const& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

}

// The next interface descriptor, even another setting of the same interface, closes the search, so
// a pair must not be put together across it.
TEST(UsbPrinterSink, EndpointWalkTakesTheLastBulkPairOfTheFirstInterface)
{
    ByteVector const classSpecific { 5, 0x24, 1, 2, 3 }; // a class-specific descriptor between the others
    struct Case {
        char const* name;
        ByteVector config;
        // Empty where no usable pair exists. With OUT 0x01, IN 0x82, OUT 0x03 and IN 0x84 in one
        // interface, each later address replaces the earlier one of its direction, leaving 0x03
        // and 0x84.
        std::optional<std::pair<int, int>> endpoints; // {out, in}
    } const cases[] = {
        { "plain printer", join({ configHeader(), interfaceDescriptor(0), endpoint(0x01), endpoint(0x82) }), std::pair(0x01, 0x82) },
        { "IN first", join({ configHeader(), interfaceDescriptor(0), endpoint(0x81), endpoint(0x02) }), std::pair(0x02, 0x81) },
        { "last of each kind wins",
            join({ configHeader(), interfaceDescriptor(0), endpoint(0x01), endpoint(0x82), endpoint(0x03), endpoint(0x84) }),
            std::pair(0x03, 0x84) },
        { "interrupt and isochronous skipped",
            join({ configHeader(), interfaceDescriptor(0), endpoint(0x01), endpoint(0x05, 3), endpoint(0x82), endpoint(0x86, 3),
                endpoint(0x07, 1) }),
            std::pair(0x01, 0x82) },
        { "other descriptors in between",
            join({ configHeader(), classSpecific, interfaceDescriptor(0), classSpecific, endpoint(0x01), classSpecific, endpoint(0x82) }),
            std::pair(0x01, 0x82) },
        { "OUT without IN", join({ configHeader(), interfaceDescriptor(0), endpoint(0x01) }), std::nullopt },
        { "IN without OUT", join({ configHeader(), interfaceDescriptor(0), endpoint(0x82) }), std::nullopt },
        { "endpoints on the second interface only",
            join({ configHeader(), interfaceDescriptor(0), interfaceDescriptor(1), endpoint(0x01), endpoint(0x82) }), std::nullopt },
        { "second interface does not complete the first",
            join({ configHeader(), interfaceDescriptor(0), endpoint(0x01), interfaceDescriptor(1), endpoint(0x82) }), std::nullopt },
        { "alternate setting does not count",
            join({ configHeader(), interfaceDescriptor(0), endpoint(0x01), interfaceDescriptor(0, 1), endpoint(0x82) }), std::nullopt },
        { "no interface", join({ configHeader(), endpoint(0x01), endpoint(0x82) }), std::nullopt },
        { "short endpoint descriptor ignored",
            join({ configHeader(), interfaceDescriptor(0), endpoint(0x01), ByteVector { 6, 5, 0x82, 2, 64, 0 } }), std::nullopt },
        { "zero length ends the walk",
            join({ configHeader(), interfaceDescriptor(0), endpoint(0x01), ByteVector { 0, 5 }, endpoint(0x82) }), std::nullopt },
        { "truncated descriptor ends the walk",
            join({ configHeader(), interfaceDescriptor(0), endpoint(0x01), ByteVector { 7, 5, 0x82, 2 } }), std::nullopt },
        { "empty", {}, std::nullopt },
    };
    for (auto const& c : cases) {
        auto found = findPrinterEndpoints(c.config);
        // Stops the test on a mismatch, because the lines below read c.endpoints only on the
        // strength of found.
        ASSERT_EQ(found.has_value(), c.endpoints.has_value()) << c.name;
        if (found) {
            EXPECT_EQ(found->output, c.endpoints->first) << c.name;
            EXPECT_EQ(found->input, c.endpoints->second) << c.name;
        }
    }
}

namespace {

// An in-memory USB stack that records what the sink does to it.
struct MemoryUsbState {
    struct Device {
        std::uint16_t vendorId {};
        std::uint16_t productId {};
        // The defaults describe a working printer, so a test changes only what it is about.
        std::expected<ByteVector, DeviceError> config = join({ configHeader(), interfaceDescriptor(0), endpoint(0x01), endpoint(0x82) });
        // Kept apart from config: the interface to claim comes from here, the endpoints from the
        // raw bytes, and a test can make the two disagree.
        std::expected<UsbConfigurationSummary, DeviceError> summary = UsbConfigurationSummary { 1, { { 0, { 7 } } } };
        std::optional<DeviceError> openError;
        std::optional<DeviceError> claimError;
        UsbTransferResult transfer { UsbTransferStatus::Completed, 0 };
        bool echoLength { true }; // report the whole buffer as sent
        // What a bulk IN transfer ends with and the bytes it delivers.
        UsbTransferResult readResult { UsbTransferStatus::Completed, 0 };
        ByteVector readBytes;
        std::vector<std::pair<std::uint8_t, std::chrono::milliseconds>> reads; // endpoint, time-out
        // Count the MemoryOpenDevice objects constructed and destroyed; equal counts mean that
        // nothing is left open.
        int opens {};
        int closes {};
        std::vector<std::uint8_t> claimed;
        std::vector<std::pair<std::uint8_t, ByteVector>> writes;
        std::vector<std::chrono::milliseconds> timeouts;
    };
    std::vector<Device> devices;
    std::optional<DeviceError> listError;
};

class MemoryOpenDevice final : public UsbOpenDevice {
public:
    explicit MemoryOpenDevice(MemoryUsbState::Device& device)
        : m_device(device)
    {
        ++m_device.opens;
    }
    ~MemoryOpenDevice() override { ++m_device.closes; }
    std::expected<ByteVector, DeviceError> activeConfigDescriptor() override { return m_device.config; }
    std::expected<void, DeviceError> claimInterface(std::uint8_t number) override
    {
        // A refused claim leaves no entry in claimed.
        if (m_device.claimError)
            return std::unexpected(*m_device.claimError);
        m_device.claimed.push_back(number);
        return {};
    }
    UsbTransferResult bulkWrite(std::uint8_t endpoint, Bytes bytes, std::chrono::milliseconds timeout) override
    {
        // Recorded before the outcome is chosen, so a failed transfer shows up as well and a retry
        // would be seen as a second entry.
        m_device.writes.emplace_back(endpoint, ByteVector(bytes.begin(), bytes.end()));
        m_device.timeouts.push_back(timeout);
        auto result = m_device.transfer;
        // Overrides the scripted count for failing statuses too, so a failure has to be recognised
        // by its status. Clear echoLength to script a short transfer.
        if (m_device.echoLength)
            result.transferred = bytes.size();
        return result;
    }
    UsbTransferResult bulkRead(std::uint8_t endpoint, std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override
    {
        m_device.reads.emplace_back(endpoint, timeout);
        // Bounded by both sizes, so the copy stays inside the caller's buffer. The count returned
        // is the number copied; the one in readResult is not used.
        auto const n = std::min(buffer.size(), m_device.readBytes.size());
        std::copy_n(m_device.readBytes.begin(), n, buffer.begin());
        return { m_device.readResult.status, n };
    }
    std::expected<ByteVector, DeviceError> controlIn(
        std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t, std::uint16_t, std::chrono::milliseconds) override
    {
        // Fails outright, so a result that depended on a control request would show up as an
        // error.
        return std::unexpected(DeviceError::io("not used"));
    }

private:
    MemoryUsbState::Device& m_device;
};

class MemoryDevice final : public UsbDevice {
public:
    explicit MemoryDevice(MemoryUsbState::Device& device)
        : m_device(device)
    {
    }
    std::expected<UsbDeviceDescriptor, DeviceError> deviceDescriptor() override
    {
        return UsbDeviceDescriptor { 7, m_device.vendorId, m_device.productId, 1, 2, 3 };
    }
    std::expected<UsbConfigurationSummary, DeviceError> activeConfiguration() override { return m_device.summary; }
    // Every device reports bus 1 and address 1, so tests have to tell them apart by their
    // identifiers or records.
    std::uint8_t busNumber() override { return 1; }
    std::uint8_t deviceAddress() override { return 1; }
    std::expected<std::unique_ptr<UsbOpenDevice>, DeviceError> open() override
    {
        // A refused open constructs nothing, so opens and closes both stay at 0.
        if (m_device.openError)
            return std::unexpected(*m_device.openError);
        return std::make_unique<MemoryOpenDevice>(m_device);
    }

private:
    MemoryUsbState::Device& m_device;
};

class MemoryUsbAccess final : public UsbAccess {
public:
    explicit MemoryUsbAccess(MemoryUsbState& state)
        : m_state(state)
    {
    }
    std::expected<std::vector<std::unique_ptr<UsbDevice>>, DeviceError> devices() override
    {
        if (m_state.listError)
            return std::unexpected(*m_state.listError);
        std::vector<std::unique_ptr<UsbDevice>> list;
        // Taken by reference, so that each wrapper records into the test's own state; records in a
        // copy would be lost.
        for (auto& device : m_state.devices)
            list.push_back(std::make_unique<MemoryDevice>(device));
        return list;
    }

private:
    MemoryUsbState& m_state;
};

// The sink keeps working on state, which therefore has to outlive it.
auto openOn(MemoryUsbState& state, std::chrono::milliseconds timeout = UsbPrinterSink::defaultWriteTimeout)
{
    return UsbPrinterSink::open(std::make_unique<MemoryUsbAccess>(state), 0x04B8, 0x0E15, timeout);
}

}

TEST(UsbPrinterSink, OpensTheFirstMatchingDeviceAndClaimsItsFirstInterface)
{
    MemoryUsbState state;
    state.devices.resize(3);
    // Fields not named fall back to their defaults, so each device is a complete working printer.
    state.devices[0] = { .vendorId = 0x04B8, .productId = 0x0202 };
    state.devices[1] = { .vendorId = 0x04B8, .productId = 0x0E15 };
    state.devices[2] = { .vendorId = 0x04B8, .productId = 0x0E15 };
    // Interface 2 is listed before 0, and the claim of 2 below shows that the first in the list
    // counts, not the lowest number. The endpoints still come from config, where the interface is
    // number 0.
    state.devices[1].summary = UsbConfigurationSummary { 1, { { 2, { 7 } }, { 0, { 3 } } } };
    {
        auto sink = openOn(state);
        ASSERT_TRUE(sink) << sink.error().display();
        EXPECT_EQ((*sink)->vendorId(), 0x04B8);
        EXPECT_EQ((*sink)->productId(), 0x0E15);
        EXPECT_EQ((*sink)->endpoints().output, 0x01);
        EXPECT_EQ((*sink)->endpoints().input, 0x82);
        EXPECT_EQ(state.devices[1].claimed, std::vector<std::uint8_t> { 2 });
        EXPECT_EQ(state.devices[1].closes, 0);
    }
    // The identifiers are compared without opening, so a device that does not match is left alone.
    EXPECT_EQ(state.devices[0].opens, 0);
    EXPECT_EQ(state.devices[1].opens, 1);
    EXPECT_EQ(state.devices[1].closes, 1);
    EXPECT_EQ(state.devices[2].opens, 0);
}

TEST(UsbPrinterSink, AFailedOpenReportsItsReasonAndLeavesNothingOpen)
{
    struct Case {
        char const* name;
        // A plain function pointer is enough, since the lambdas capture nothing.
        void (*arrange)(MemoryUsbState::Device&);
        std::string message;
    } const cases[] = {
        { "open refused", [](auto& d) { d.openError = DeviceError::io("Access denied (insufficient permissions)"); },
            "Access denied (insufficient permissions)" },
        { "not configured", [](auto& d) { d.config = std::unexpected(DeviceError::io("device is not configured")); },
            "device is not configured" },
        { "OUT without IN",
            [](auto& d) {
                d.config = join({ configHeader(), interfaceDescriptor(0), endpoint(0x01) });
            },
            "no suitable input or output endpoints found for USB device" },
        { "configuration unreadable", [](auto& d) { d.summary = std::unexpected(DeviceError::io("Input/Output Error")); },
            "Input/Output Error" },
        { "no interface",
            [](auto& d) {
                // Only the summary loses its interface; config still has a usable endpoint pair,
                // which is not enough without an interface to claim.
                d.summary = UsbConfigurationSummary { 1, {} };
            },
            "no suitable interface number found for USB device" },
        { "claim refused", [](auto& d) { d.claimError = DeviceError::io("Resource busy"); }, "Resource busy" },
    };
    for (auto const& c : cases) {
        MemoryUsbState state;
        state.devices.push_back({ .vendorId = 0x04B8, .productId = 0x0E15 });
        c.arrange(state.devices[0]);
        auto sink = openOn(state);
        ASSERT_FALSE(sink) << c.name;
        EXPECT_EQ(sink.error(), DeviceError::io(c.message)) << c.name;
        // The failed result is still in scope, so the device has to be closed by the failing open
        // itself. A refused open counts 0 on both sides.
        EXPECT_EQ(state.devices[0].opens, state.devices[0].closes) << c.name;
    }

    MemoryUsbState none;
    none.devices.push_back({ .vendorId = 0x04B8, .productId = 0x0202 });
    auto notFound = openOn(none);
    ASSERT_FALSE(notFound);
    EXPECT_EQ(notFound.error(), DeviceError::io("USB device not found"));

    // A failed listing must not be reported as a device not found.
    MemoryUsbState broken;
    broken.listError = DeviceError::io("Insufficient memory");
    auto unlisted = openOn(broken);
    ASSERT_FALSE(unlisted);
    EXPECT_EQ(unlisted.error(), DeviceError::io("Insufficient memory"));
}

TEST(UsbPrinterSink, EachWriteIsOneBulkTransferAndItsOutcomeIsReported)
{
    struct Case {
        UsbTransferStatus status;
        char const* message; // nullptr: success
    } const cases[] = {
        { UsbTransferStatus::Completed, nullptr },
        { UsbTransferStatus::Cancelled, "transfer was cancelled" },
        { UsbTransferStatus::Stall, "endpoint STALL condition" },
        { UsbTransferStatus::NoDevice, "device disconnected" },
        { UsbTransferStatus::Error, "hardware fault or protocol violation" },
        { UsbTransferStatus::TimedOut, "transfer timed out" },
        { UsbTransferStatus::Overflow, "unknown error" },
    };
    ByteVector const pulse { 0x1B, 0x70, 0x00, 0x19, 0xFA }; // ESC p 0 25 250
    for (auto const& c : cases) {
        MemoryUsbState state;
        state.devices.push_back({ .vendorId = 0x04B8, .productId = 0x0E15 });
        // Only the status is set. echoLength still reports all five bytes as sent, so the message
        // has to follow from the status.
        state.devices[0].transfer.status = c.status;
        auto sink = openOn(state, 1500ms);
        ASSERT_TRUE(sink);
        auto written = (*sink)->write(pulse);
        if (c.message) {
            ASSERT_FALSE(written) << c.message;
            EXPECT_EQ(written.error(), DeviceError::io(c.message));
        } else {
            EXPECT_TRUE(written);
        }
        // One entry after a failure too: sending the bytes again could print part of a ticket
        // twice.
        ASSERT_EQ(state.devices[0].writes.size(), 1u);
        EXPECT_EQ(state.devices[0].writes[0], std::pair(std::uint8_t { 0x01 }, pulse));
        EXPECT_EQ(state.devices[0].timeouts[0], 1500ms);
    }
}

// A transfer that ends with bytes unsent has lost part of the ticket: that is
// a failure, not a print.
TEST(UsbPrinterSink, AShortTransferIsAFailure)
{
    MemoryUsbState state;
    state.devices.push_back({ .vendorId = 0x04B8, .productId = 0x0E15 });
    state.devices[0].echoLength = false;
    // The status alone looks like success; only comparing 3 with the 5 bytes handed over reveals
    // the loss.
    state.devices[0].transfer = { UsbTransferStatus::Completed, 3 };
    auto sink = openOn(state);
    ASSERT_TRUE(sink);
    auto written = (*sink)->write(ByteVector { 0x1B, 0x70, 0x00, 0x19, 0xFA });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), DeviceError::io("transfer incomplete: the printer took 3 of 5 bytes"));
}

TEST(UsbPrinterSink, FlushAndEmptyWritesSendNothing)
{
    MemoryUsbState state;
    state.devices.push_back({ .vendorId = 0x04B8, .productId = 0x0E15 });
    auto sink = openOn(state);
    ASSERT_TRUE(sink);
    EXPECT_TRUE((*sink)->flush());
    EXPECT_TRUE((*sink)->write(ByteVector {}));
    EXPECT_TRUE(state.devices[0].writes.empty());
}

// Status answers come from the bulk IN endpoint found at open, within the
// caller's bound; a read that times out with nothing is no failure, only "nothing yet".
TEST(UsbPrinterSink, ReadsAreBulkInTransfersOnTheInputEndpoint)
{
    struct Case {
        UsbTransferStatus status;
        ByteVector bytes;
        // Bytes that came before a time-out still count: 0x12 and then a time-out gives 1.
        // Overflow has a message of its own here, where a write reports an unknown error.
        std::expected<std::size_t, DeviceError> outcome;
    } const cases[] = {
        { UsbTransferStatus::Completed, { 0x16 }, 1u },
        { UsbTransferStatus::TimedOut, {}, 0u },
        { UsbTransferStatus::TimedOut, { 0x12 }, 1u },
        { UsbTransferStatus::Stall, {}, std::unexpected(DeviceError::io("endpoint STALL condition")) },
        { UsbTransferStatus::NoDevice, {}, std::unexpected(DeviceError::io("device disconnected")) },
        { UsbTransferStatus::Overflow, {}, std::unexpected(DeviceError::io("the printer sent more than was asked for")) },
    };
    for (auto const& c : cases) {
        MemoryUsbState state;
        state.devices.push_back({ .vendorId = 0x04B8, .productId = 0x0E15 });
        state.devices[0].readResult.status = c.status;
        state.devices[0].readBytes = c.bytes;
        auto sink = openOn(state);
        ASSERT_TRUE(sink);
        std::array<std::uint8_t, 64> buffer {};
        auto read = (*sink)->read(buffer, 1000ms);
        EXPECT_EQ(read, c.outcome);
        ASSERT_EQ(state.devices[0].reads.size(), 1u);
        // The bound is the one given to read(); the sink was opened with the default write
        // time-out.
        EXPECT_EQ(state.devices[0].reads[0], std::pair(std::uint8_t { 0x82 }, 1000ms));
        if (read && *read > 0) {
            // Compares only the bytes reported as read; the rest of the 64 is not part of the
            // answer.
            EXPECT_EQ(ByteVector(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read)), c.bytes);
        }
    }
}
