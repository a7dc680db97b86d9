#pragma once

#include "DeviceError.h"
#include "PrinterSink.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

namespace pexolin {

// Our one view of the USB stack. The libusb implementation (UsbAccessLibusb.cpp)
// is the only file that includes libusb; job logic above it (the USB sink,
// printer discovery) also runs against in-memory implementations in tests.
// Every error carries the USB layer's own text as an I/O DeviceError.
//
// Lifetime: a UsbAccess outlives every UsbDevice it listed, and a UsbDevice
// outlives the UsbOpenDevice it opened. None of these are thread-safe; one job
// uses them from one thread.

struct UsbDeviceDescriptor {
    std::uint8_t deviceClass {};
    std::uint16_t vendorId {};
    std::uint16_t productId {};
    std::uint8_t manufacturerIndex {};
    std::uint8_t productIndex {};
    std::uint8_t serialNumberIndex {};
};

// The parsed active configuration: for each interface in descriptor order,
// its number and the class of each of its alternate settings.
struct UsbInterfaceSummary {
    std::uint8_t number {};
    std::vector<std::uint8_t> alternateClasses;
};
struct UsbConfigurationSummary {
    std::uint8_t value {};
    std::vector<UsbInterfaceSummary> interfaces;
};

enum class UsbTransferStatus {
    Completed,
    TimedOut,
    Cancelled,
    Stall,
    NoDevice,
    Overflow,
    Error,
};

struct UsbTransferResult {
    UsbTransferStatus status { UsbTransferStatus::Error };
    std::size_t transferred {};
};

class UsbOpenDevice {
public:
    // Releases every claimed interface, re-attaches the kernel drivers that
    // claimInterface detached, and closes the device.
    virtual ~UsbOpenDevice() = default;

    // The active configuration descriptor exactly as the device sends it
    // (configuration header and every descriptor that follows, wTotalLength bytes).
    // Fails with "device is not configured" or "no descriptor found for active
    // configuration N" besides the layer's own texts.
    virtual std::expected<std::vector<std::uint8_t>, DeviceError> activeConfigDescriptor() = 0;

    // Claims the interface. A kernel driver bound to it (Linux binds usblp to
    // printers) is detached first, and given back when the interface is
    // released at destruction, or at once when the claim fails; a driver that
    // was not bound before is not bound afterwards either. Fails with the
    // layer's text (for example when another program holds the interface).
    virtual std::expected<void, DeviceError> claimInterface(std::uint8_t number) = 0;

    // One bulk OUT transfer; blocks until it ends or `timeout` passes
    // (zero means no limit). A failed submission is reported as its status too.
    virtual UsbTransferResult bulkWrite(std::uint8_t endpoint, Bytes bytes, std::chrono::milliseconds timeout) = 0;

    // One bulk IN transfer into `buffer`, which should be a whole number of
    // the endpoint's packets (a device that sends more than asked is an
    // Overflow); blocks until it ends or `timeout` passes (zero means no
    // limit). `transferred` tells how many bytes arrived, also on a time-out.
    virtual UsbTransferResult bulkRead(std::uint8_t endpoint, std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) = 0;

    // A control IN request on the default pipe; returns the bytes the device sent.
    virtual std::expected<std::vector<std::uint8_t>, DeviceError> controlIn(std::uint8_t requestType, std::uint8_t request,
        std::uint16_t value, std::uint16_t index, std::uint16_t length, std::chrono::milliseconds timeout)
        = 0;

protected:
    UsbOpenDevice() = default;
};

class UsbDevice {
public:
    virtual ~UsbDevice() = default;

    virtual std::expected<UsbDeviceDescriptor, DeviceError> deviceDescriptor() = 0;
    // Read from the host's cache; the device is not opened.
    virtual std::expected<UsbConfigurationSummary, DeviceError> activeConfiguration() = 0;
    virtual std::uint8_t busNumber() = 0;
    virtual std::uint8_t deviceAddress() = 0;
    virtual std::expected<std::unique_ptr<UsbOpenDevice>, DeviceError> open() = 0;

protected:
    UsbDevice() = default;
};

class UsbAccess {
public:
    virtual ~UsbAccess() = default;

    // The attached devices in the layer's own order.
    virtual std::expected<std::vector<std::unique_ptr<UsbDevice>>, DeviceError> devices() = 0;

    // A fresh session on the system's USB stack (libusb_init). Each call gets
    // its own context, so devices attached since the last call are seen.
    static std::expected<std::unique_ptr<UsbAccess>, DeviceError> system();

protected:
    UsbAccess() = default;
};

}
