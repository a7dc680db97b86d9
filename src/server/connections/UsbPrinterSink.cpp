/*
 * Finds a printer by vendor and product id, opens it, picks its bulk endpoint pair, claims its
 * interface, then moves bytes with one bulk transfer per non-empty write or per read. Opening runs
 * in a fixed order, and the sink is built only after the claim succeeds, so its transfers can rely
 * on a claimed interface. The sink then owns both the USB access and the open device. Transfer
 * outcomes become error texts here, except that a read treats a time-out as an ordinary result.
 */
#include "UsbPrinterSink.h"

#include "UsbDescriptors.h"

#include <algorithm>
#include <string>
#include <utility>

namespace pexolin {

namespace {

constexpr std::uint8_t bulkTransferType = 2;

// Lets the early returns of both open() overloads pass on an error without spelling out the long
// expected type.
std::expected<std::unique_ptr<UsbPrinterSink>, DeviceError> noSink(DeviceError error)
{
    return std::unexpected(std::move(error));
}

// Completed and Overflow share the general text at the end. read() words Overflow itself and never
// brings it here, while write() does, so an overflow on a write reads "unknown error".
std::string transferFailureText(UsbTransferStatus status)
{
    switch (status) {
    case UsbTransferStatus::Cancelled:
        return "transfer was cancelled";
    case UsbTransferStatus::Stall:
        return "endpoint STALL condition";
    case UsbTransferStatus::NoDevice:
        return "device disconnected";
    case UsbTransferStatus::Error:
        return "hardware fault or protocol violation";
    case UsbTransferStatus::TimedOut:
        return "transfer timed out";
    case UsbTransferStatus::Completed:
    case UsbTransferStatus::Overflow:
        break;
    }
    return "unknown error";
}

}

std::optional<UsbEndpoints> findPrinterEndpoints(Bytes config)
{
    std::optional<std::uint8_t> output;
    std::optional<std::uint8_t> input;
    bool inFirstInterface = false;
    // The walk yields length-checked views, but a view may be as short as two bytes, hence the
    // size tests before fixed offsets are read. Endpoints that come before any interface
    // descriptor are ignored.
    for (auto const& descriptor : configurationDescriptors(config)) {
        if (descriptor.type == usbInterfaceDescriptorType && descriptor.bytes.size() >= 9) {
            if (inFirstInterface)
                break;
            inFirstInterface = true;
        } else if (descriptor.type == usbEndpointDescriptorType && descriptor.bytes.size() >= 7 && inFirstInterface) {
            std::uint8_t const address = descriptor.bytes[2];
            std::uint8_t const attributes = descriptor.bytes[3];
            // The low two attribute bits give the transfer type and the top address bit the
            // direction. Attributes 0x02 with address 0x81 set the input, with address 0x02 the
            // output; attributes 0x03 mark an interrupt endpoint, which is passed over.
            if ((attributes & 0x03) == bulkTransferType) {
                if (address & 0x80)
                    input = address;
                else
                    output = address;
            }
        }
    }
    if (!output || !input)
        return std::nullopt;
    return UsbEndpoints { *output, *input };
}

UsbPrinterSink::UsbPrinterSink(std::unique_ptr<UsbAccess> access, std::unique_ptr<UsbOpenDevice> device, std::uint16_t vendorId,
    std::uint16_t productId, UsbEndpoints endpoints, std::chrono::milliseconds writeTimeout)
    : m_access(std::move(access))
    , m_device(std::move(device))
    , m_vendorId(vendorId)
    , m_productId(productId)
    , m_endpoints(endpoints)
    , m_writeTimeout(writeTimeout)
{
}

UsbPrinterSink::~UsbPrinterSink() = default;

std::expected<std::unique_ptr<UsbPrinterSink>, DeviceError> UsbPrinterSink::open(std::uint16_t vendorId, std::uint16_t productId)
{
    auto access = UsbAccess::system();
    if (!access)
        return noSink(access.error());
    // This overload takes no time-out, so the default write time-out applies.
    return open(std::move(*access), vendorId, productId);
}

std::expected<std::unique_ptr<UsbPrinterSink>, DeviceError> UsbPrinterSink::open(
    std::unique_ptr<UsbAccess> access, std::uint16_t vendorId, std::uint16_t productId, std::chrono::milliseconds writeTimeout)
{
    auto devices = access->devices();
    if (!devices)
        return noSink(devices.error());

    // Only the first device with the pair is considered; a second identical
    // printer is never reached by identifiers alone.
    UsbDevice* match = nullptr;
    // A device whose descriptor cannot be read is skipped rather than failing the search. The
    // pointer kept in `match` is borrowed from `devices`, which has to stay alive until the last
    // use of `match` below.
    for (auto& device : *devices) {
        auto descriptor = device->deviceDescriptor();
        if (descriptor && descriptor->vendorId == vendorId && descriptor->productId == productId) {
            match = device.get();
            break;
        }
    }
    if (!match)
        return noSink(DeviceError::io("USB device not found"));

    // From here on every early return destroys `opened`, which closes the device.
    auto opened = match->open();
    if (!opened)
        return noSink(opened.error());
    std::unique_ptr<UsbOpenDevice> device = std::move(*opened);

    auto config = device->activeConfigDescriptor();
    if (!config)
        return noSink(config.error());
    // The endpoint pair is settled before the claim, so a device lacking either direction is
    // turned away without its interface being taken.
    auto endpoints = findPrinterEndpoints(*config);
    if (!endpoints)
        return noSink(DeviceError::io("no suitable input or output endpoints found for USB device"));

    auto summary = match->activeConfiguration();
    if (!summary)
        return noSink(summary.error());
    if (summary->interfaces.empty())
        return noSink(DeviceError::io("no suitable interface number found for USB device"));

    // The endpoints were taken from the first interface descriptor, so the first interface of the
    // summary is the one to claim. Claiming another would leave the transfers aimed at endpoints
    // outside the claimed interface.
    if (auto claimed = device->claimInterface(summary->interfaces.front().number); !claimed)
        return noSink(claimed.error());

    // The constructor is private, which puts it out of reach of std::make_unique.
    return std::unique_ptr<UsbPrinterSink>(
        new UsbPrinterSink(std::move(access), std::move(device), vendorId, productId, *endpoints, writeTimeout));
}

std::expected<void, DeviceError> UsbPrinterSink::write(Bytes bytes)
{
    // Nothing to hand over; a zero-length packet means nothing to a printer.
    if (bytes.empty())
        return {};
    auto result = m_device->bulkWrite(m_endpoints.output, bytes, m_writeTimeout);
    // The count of bytes already taken is dropped here, so after such a failure the caller cannot
    // tell how much reached the printer.
    if (result.status != UsbTransferStatus::Completed)
        return std::unexpected(DeviceError::io(transferFailureText(result.status)));
    // A transfer may complete short: 512 of 4096 bytes taken is reported as a failure, and the
    // rest is not sent again.
    if (result.transferred != bytes.size())
        return std::unexpected(DeviceError::io("transfer incomplete: the printer took " + std::to_string(result.transferred) + " of "
            + std::to_string(bytes.size()) + " bytes"));
    return {};
}

std::expected<void, DeviceError> UsbPrinterSink::flush()
{
    return {};
}

std::expected<std::size_t, DeviceError> UsbPrinterSink::read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout)
{
    // Zero would mean no limit to the USB stack.
    auto const bound = std::max(timeout, std::chrono::milliseconds(1));
    auto result = m_device->bulkRead(m_endpoints.input, buffer, bound);
    // Bytes that arrived before the time ran out are returned like those of a completed transfer.
    // In the failing cases the count is discarded, though `buffer` may already have been written
    // to.
    switch (result.status) {
    case UsbTransferStatus::Completed:
    case UsbTransferStatus::TimedOut:
        return result.transferred;
    case UsbTransferStatus::Overflow:
        return std::unexpected(DeviceError::io("the printer sent more than was asked for"));
    default:
        return std::unexpected(DeviceError::io(transferFailureText(result.status)));
    }
}

}
