// The one file that speaks libusb. It turns libusb's return codes into our
// DeviceError (with libusb's own English texts) and its transfer states into
// UsbTransferStatus.

#include "UsbAccess.h"

#include <libusb.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pexolin {

namespace {

DeviceError layerError(int code)
{
    return DeviceError::io(libusb_strerror(code));
}

UsbTransferStatus statusOf(libusb_transfer_status status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return UsbTransferStatus::Completed;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return UsbTransferStatus::TimedOut;
    case LIBUSB_TRANSFER_CANCELLED:
        return UsbTransferStatus::Cancelled;
    case LIBUSB_TRANSFER_STALL:
        return UsbTransferStatus::Stall;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return UsbTransferStatus::NoDevice;
    case LIBUSB_TRANSFER_OVERFLOW:
        return UsbTransferStatus::Overflow;
    case LIBUSB_TRANSFER_ERROR:
        break;
    }
    return UsbTransferStatus::Error;
}

// A submission that libusb refuses outright never gets a transfer state; map
// its error code onto the state the transfer would have ended in.
UsbTransferStatus statusOfSubmitError(int code)
{
    switch (code) {
    case LIBUSB_ERROR_NO_DEVICE:
        return UsbTransferStatus::NoDevice;
    case LIBUSB_ERROR_PIPE:
        return UsbTransferStatus::Stall;
    case LIBUSB_ERROR_TIMEOUT:
        return UsbTransferStatus::TimedOut;
    case LIBUSB_ERROR_OVERFLOW:
        return UsbTransferStatus::Overflow;
    default:
        return UsbTransferStatus::Error;
    }
}

class LibusbOpenDevice final : public UsbOpenDevice {
public:
    LibusbOpenDevice(libusb_context* context, libusb_device* device, libusb_device_handle* handle)
        : m_context(context)
        , m_device(device)
        , m_handle(handle)
    {
    }

    ~LibusbOpenDevice() override
    {
        for (auto const& claimed : m_claimed) {
            libusb_release_interface(m_handle, claimed.number);
            if (claimed.detachedDriver)
                giveBackDriver(claimed.number);
        }
        libusb_close(m_handle);
    }

    std::expected<std::vector<std::uint8_t>, DeviceError> activeConfigDescriptor() override
    {
        int value = 0;
        if (int result = libusb_get_configuration(m_handle, &value); result < 0)
            return std::unexpected(layerError(result));
        if (value == 0)
            return std::unexpected(DeviceError::io("device is not configured"));

        libusb_device_descriptor device {};
        if (int result = libusb_get_device_descriptor(m_device, &device); result < 0)
            return std::unexpected(layerError(result));
        // The GET_DESCRIPTOR request takes the configuration's index, not its value.
        std::optional<std::uint8_t> index;
        std::uint16_t totalLength = 0;
        for (std::uint8_t i = 0; i < device.bNumConfigurations && !index; ++i) {
            libusb_config_descriptor* config = nullptr;
            if (libusb_get_config_descriptor(m_device, i, &config) != 0)
                continue;
            if (config->bConfigurationValue == value) {
                index = i;
                totalLength = config->wTotalLength;
            }
            libusb_free_config_descriptor(config);
        }
        if (!index)
            return std::unexpected(DeviceError::io("no descriptor found for active configuration " + std::to_string(value)));

        std::vector<std::uint8_t> bytes(totalLength);
        int read = libusb_get_descriptor(m_handle, LIBUSB_DT_CONFIG, *index, bytes.data(), static_cast<int>(bytes.size()));
        if (read < 0)
            return std::unexpected(layerError(read));
        bytes.resize(static_cast<std::size_t>(read));
        return bytes;
    }

    std::expected<void, DeviceError> claimInterface(std::uint8_t number) override
    {
        // Detached by hand rather than with libusb's automatic detach, which
        // binds a driver on release even where none was bound before (a till
        // whose admin unbound usblp on purpose would get it back).
        // libusb_kernel_driver_active fails with NOT_SUPPORTED where the
        // platform has no such thing; the claim then says what is wrong.
        bool detached = false;
        if (libusb_kernel_driver_active(m_handle, number) == 1) {
            int result = libusb_detach_kernel_driver(m_handle, number);
            if (result == 0)
                detached = true;
            else if (result != LIBUSB_ERROR_NOT_FOUND) // gone in between: nothing to detach
                return std::unexpected(layerError(result));
        }
        if (int result = libusb_claim_interface(m_handle, number); result < 0) {
            // Another program may have taken the interface after the detach;
            // the printer must not be left without its driver.
            if (detached)
                giveBackDriver(number);
            return std::unexpected(layerError(result));
        }
        m_claimed.push_back({ number, detached });
        return {};
    }

    UsbTransferResult bulkWrite(std::uint8_t endpoint, Bytes bytes, std::chrono::milliseconds timeout) override
    {
        // libusb wants a mutable buffer; the copy also keeps the caller's bytes
        // untouched whatever the backend does with them.
        auto buffer = std::make_unique<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
        return bulkTransfer(endpoint, std::move(buffer), timeout).result;
    }

    UsbTransferResult bulkRead(std::uint8_t endpoint, std::span<std::uint8_t> into, std::chrono::milliseconds timeout) override
    {
        // Read into a buffer of our own: if the transfer is lost (see below)
        // it is leaked, never the caller's memory.
        auto buffer = std::make_unique<std::vector<std::uint8_t>>(into.size());
        auto done = bulkTransfer(endpoint, std::move(buffer), timeout);
        if (done.buffer)
            std::copy_n(done.buffer->begin(), std::min(done.result.transferred, into.size()), into.begin());
        else
            done.result.transferred = 0;
        return done.result;
    }

    std::expected<std::vector<std::uint8_t>, DeviceError> controlIn(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
        std::uint16_t index, std::uint16_t length, std::chrono::milliseconds timeout) override
    {
        std::vector<std::uint8_t> bytes(length);
        int read = libusb_control_transfer(
            m_handle, requestType, request, value, index, bytes.data(), length, static_cast<unsigned>(timeout.count()));
        if (read < 0)
            return std::unexpected(layerError(read));
        bytes.resize(static_cast<std::size_t>(read));
        return bytes;
    }

private:
    struct BulkOutcome {
        UsbTransferResult result;
        // Null when the transfer could not be taken back from the kernel.
        std::unique_ptr<std::vector<std::uint8_t>> buffer;
    };

    // One bulk transfer on `endpoint` (its direction bit decides which way),
    // waited for on this thread.
    BulkOutcome bulkTransfer(std::uint8_t endpoint, std::unique_ptr<std::vector<std::uint8_t>> buffer, std::chrono::milliseconds timeout)
    {
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        if (!transfer)
            return { { UsbTransferStatus::Error, 0 }, std::move(buffer) };
        int completed = 0;
        libusb_fill_bulk_transfer(
            transfer, m_handle, endpoint, buffer->data(), static_cast<int>(buffer->size()),
            [](libusb_transfer* done) { *static_cast<int*>(done->user_data) = 1; }, &completed, static_cast<unsigned>(timeout.count()));
        if (int result = libusb_submit_transfer(transfer); result < 0) {
            libusb_free_transfer(transfer);
            return { { statusOfSubmitError(result), 0 }, std::move(buffer) };
        }
        while (!completed) {
            if (int result = libusb_handle_events_completed(m_context, &completed); result < 0) {
                if (result == LIBUSB_ERROR_INTERRUPTED)
                    continue;
                // The event loop itself broke: cancel and wait for the transfer
                // to come back, so the buffer is never freed under the kernel.
                libusb_cancel_transfer(transfer);
                while (!completed)
                    if (libusb_handle_events_completed(m_context, &completed) < 0)
                        break;
                break;
            }
        }
        UsbTransferResult outcome { completed ? statusOf(transfer->status) : UsbTransferStatus::Error,
            static_cast<std::size_t>(transfer->actual_length) };
        if (completed) {
            libusb_free_transfer(transfer);
        } else {
            // A transfer lost by a dead event loop may still be written by the
            // kernel: leak it rather than free memory that is in flight.
            (void)buffer.release();
        }
        return { outcome, std::move(buffer) };
    }

    // Best effort: the device may be gone, or another driver or program may
    // have taken the interface meanwhile. Either way there is nothing to retry.
    void giveBackDriver(std::uint8_t number) { (void)libusb_attach_kernel_driver(m_handle, number); }

    struct ClaimedInterface {
        std::uint8_t number {};
        bool detachedDriver {};
    };

    libusb_context* m_context;
    libusb_device* m_device;
    libusb_device_handle* m_handle;
    std::vector<ClaimedInterface> m_claimed;
};

class LibusbDevice final : public UsbDevice {
public:
    LibusbDevice(libusb_context* context, libusb_device* device)
        : m_context(context)
        , m_device(libusb_ref_device(device))
    {
    }
    ~LibusbDevice() override { libusb_unref_device(m_device); }

    std::expected<UsbDeviceDescriptor, DeviceError> deviceDescriptor() override
    {
        libusb_device_descriptor raw {};
        if (int result = libusb_get_device_descriptor(m_device, &raw); result < 0)
            return std::unexpected(layerError(result));
        return UsbDeviceDescriptor { raw.bDeviceClass, raw.idVendor, raw.idProduct, raw.iManufacturer, raw.iProduct, raw.iSerialNumber };
    }

    std::expected<UsbConfigurationSummary, DeviceError> activeConfiguration() override
    {
        libusb_config_descriptor* config = nullptr;
        if (int result = libusb_get_active_config_descriptor(m_device, &config); result < 0)
            return std::unexpected(layerError(result));
        UsbConfigurationSummary summary { config->bConfigurationValue, {} };
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            libusb_interface const& interface = config->interface[i];
            UsbInterfaceSummary entry;
            for (int alt = 0; alt < interface.num_altsetting; ++alt) {
                if (alt == 0)
                    entry.number = interface.altsetting[alt].bInterfaceNumber;
                entry.alternateClasses.push_back(interface.altsetting[alt].bInterfaceClass);
            }
            summary.interfaces.push_back(std::move(entry));
        }
        libusb_free_config_descriptor(config);
        return summary;
    }

    std::uint8_t busNumber() override { return libusb_get_bus_number(m_device); }
    std::uint8_t deviceAddress() override { return libusb_get_device_address(m_device); }

    std::expected<std::unique_ptr<UsbOpenDevice>, DeviceError> open() override
    {
        libusb_device_handle* handle = nullptr;
        if (int result = libusb_open(m_device, &handle); result < 0)
            return std::unexpected(layerError(result));
        return std::make_unique<LibusbOpenDevice>(m_context, m_device, handle);
    }

private:
    libusb_context* m_context;
    libusb_device* m_device;
};

class LibusbAccess final : public UsbAccess {
public:
    explicit LibusbAccess(libusb_context* context)
        : m_context(context)
    {
    }
    ~LibusbAccess() override { libusb_exit(m_context); }

    std::expected<std::vector<std::unique_ptr<UsbDevice>>, DeviceError> devices() override
    {
        libusb_device** list = nullptr;
        ssize_t count = libusb_get_device_list(m_context, &list);
        if (count < 0)
            return std::unexpected(layerError(static_cast<int>(count)));
        std::vector<std::unique_ptr<UsbDevice>> devices;
        devices.reserve(static_cast<std::size_t>(count));
        for (ssize_t i = 0; i < count; ++i)
            devices.push_back(std::make_unique<LibusbDevice>(m_context, list[i]));
        // Each LibusbDevice holds its own reference; drop the list's.
        libusb_free_device_list(list, 1);
        return devices;
    }

private:
    libusb_context* m_context;
};

}

std::expected<std::unique_ptr<UsbAccess>, DeviceError> UsbAccess::system()
{
    // Debian 12's libusb is 1.0.26, which has no libusb_init_context; libusb_init
    // with a context pointer gives the same fresh, private context.
    libusb_context* context = nullptr;
    if (int result = libusb_init(&context); result < 0)
        return std::unexpected(layerError(result));
    return std::make_unique<LibusbAccess>(context);
}

}
