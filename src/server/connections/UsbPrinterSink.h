#pragma once

#include "DeviceError.h"
#include "PrinterSink.h"
#include "UsbAccess.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

namespace pexolin {

struct UsbEndpoints {
    std::uint8_t output {};
    std::uint8_t input {};
};

// Walks a raw configuration descriptor and returns the last bulk OUT and the
// last bulk IN endpoint of the first interface descriptor (its first alternate
// setting). Endpoints of later interfaces or alternate settings do not count:
// printers put their print pipe on interface 0. Empty when either is missing.
std::optional<UsbEndpoints> findPrinterEndpoints(Bytes configDescriptor);

// A claimed USB printer interface. Each write is one bulk OUT transfer; nothing
// is buffered, so flush() has nothing to do.
class UsbPrinterSink final : public PrinterSink {
public:
    // Bounds each bulk transfer. The USB stack itself would wait forever on a
    // printer that never takes data, holding a pool thread and the request with it.
    static constexpr std::chrono::milliseconds defaultWriteTimeout { 30000 };

    // Opens the first attached device with this vendor/product pair through the
    // system's USB stack, with its own USB context. Fails with "USB device not found",
    // "no suitable input or output endpoints found for USB device", "no suitable
    // interface number found for USB device" or the USB layer's text. A failed
    // open leaves nothing open. A kernel driver bound to the printer interface
    // is detached for the sink's lifetime and re-attached when it is destroyed
    // or when the open fails after detaching it.
    static std::expected<std::unique_ptr<UsbPrinterSink>, DeviceError> open(std::uint16_t vendorId, std::uint16_t productId);

    // The same over a given USB access, which the sink keeps for its lifetime.
    // A zero timeout leaves each transfer unbounded.
    static std::expected<std::unique_ptr<UsbPrinterSink>, DeviceError> open(std::unique_ptr<UsbAccess> access, std::uint16_t vendorId,
        std::uint16_t productId, std::chrono::milliseconds writeTimeout = defaultWriteTimeout);

    // Releases the interface, gives it back to the kernel driver that was
    // bound to it, and closes the device.
    ~UsbPrinterSink() override;

    // One bulk OUT transfer of all the bytes. Fails with a message naming the
    // transfer's outcome; a transfer that ends with part of the bytes unsent
    // is a failure too (that part of the ticket would be lost).
    std::expected<void, DeviceError> write(Bytes bytes) override;
    std::expected<void, DeviceError> flush() override;

    // One bulk IN transfer on the input endpoint, waiting at most `timeout`
    // (status answers). Returns how many bytes arrived, zero when none came in
    // time; fails with a message naming the transfer's outcome.
    std::expected<std::size_t, DeviceError> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override;
    bool canRead() const override { return true; }

    std::uint16_t vendorId() const { return m_vendorId; }
    std::uint16_t productId() const { return m_productId; }
    UsbEndpoints endpoints() const { return m_endpoints; }

private:
    UsbPrinterSink(std::unique_ptr<UsbAccess>, std::unique_ptr<UsbOpenDevice>, std::uint16_t vendorId, std::uint16_t productId,
        UsbEndpoints, std::chrono::milliseconds writeTimeout);

    // Declared first so that it is destroyed last: the open device needs its context.
    std::unique_ptr<UsbAccess> m_access;
    std::unique_ptr<UsbOpenDevice> m_device;
    std::uint16_t m_vendorId {};
    std::uint16_t m_productId {};
    UsbEndpoints m_endpoints;
    std::chrono::milliseconds m_writeTimeout;
};

}
