// Devices opened and driven through WinUSB: the interface path opened
// overlapped, WinUSB started on it, descriptors asked for, and every transfer
// waited for on the calling thread with its time-out.
#include "UsbAccessWindowsParts.h"

#include "UsbDescriptors.h"
#include "WindowsText.h"

#include <usbspec.h>

#include <algorithm>
#include <utility>

namespace pexolin {

namespace {

constexpr std::size_t configurationHeaderLength = 9;

class WindowsOpenDevice final : public UsbOpenDevice {
public:
    WindowsOpenDevice(WindowsUsbCalls& calls, HANDLE file, WINUSB_INTERFACE_HANDLE usb)
        : m_calls(calls)
        , m_file(file)
        , m_usb(usb)
    {
    }

    ~WindowsOpenDevice() override
    {
        m_calls.freeInterface(m_usb);
        m_calls.closeHandle(m_file);
    }

    std::expected<std::vector<std::uint8_t>, DeviceError> activeConfigDescriptor() override
    {
        // The header first: it tells the length of the whole set.
        std::vector<UCHAR> header(configurationHeaderLength);
        ULONG got = 0;
        if (!m_calls.getDescriptor(m_usb, usbConfigurationDescriptorType, 0, 0, header, got))
            return std::unexpected(lastError());
        std::size_t const total = got >= configurationHeaderLength && header[1] == usbConfigurationDescriptorType
            ? static_cast<std::size_t>(header[2] | (header[3] << 8))
            : 0;
        if (total < configurationHeaderLength)
            return std::unexpected(DeviceError::io("the device sent no valid configuration descriptor"));
        std::vector<UCHAR> bytes(total);
        if (!m_calls.getDescriptor(m_usb, usbConfigurationDescriptorType, 0, 0, bytes, got))
            return std::unexpected(lastError());
        bytes.resize(std::min<std::size_t>(got, bytes.size()));
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }

    std::expected<void, DeviceError> claimInterface(std::uint8_t number) override
    {
        // WinUsb_Initialize already holds the first interface of the function
        // WinUSB drives; that is the only one a printer's print pipe sits on.
        USB_INTERFACE_DESCRIPTOR settings {};
        if (!m_calls.queryInterfaceSettings(m_usb, 0, settings))
            return std::unexpected(lastError());
        if (settings.bInterfaceNumber != number)
            return std::unexpected(DeviceError::io("interface " + std::to_string(number) + " is not driven by WinUSB (interface "
                + std::to_string(settings.bInterfaceNumber) + " is)"));
        return {};
    }

    UsbTransferResult bulkWrite(std::uint8_t endpoint, Bytes bytes, std::chrono::milliseconds timeout) override
    {
        std::vector<UCHAR> buffer(bytes.begin(), bytes.end());
        return transfer(endpoint, buffer, timeout, Direction::Out);
    }

    UsbTransferResult bulkRead(std::uint8_t endpoint, std::span<std::uint8_t> into, std::chrono::milliseconds timeout) override
    {
        std::vector<UCHAR> buffer(into.size());
        auto result = transfer(endpoint, buffer, timeout, Direction::In);
        result.transferred = std::min(result.transferred, into.size());
        std::copy_n(buffer.begin(), result.transferred, into.begin());
        return result;
    }

    std::expected<std::vector<std::uint8_t>, DeviceError> controlIn(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
        std::uint16_t index, std::uint16_t length, std::chrono::milliseconds timeout) override
    {
        if (!m_calls.setPipeTimeout(m_usb, 0, waitLimit(timeout)))
            return std::unexpected(lastError());
        WINUSB_SETUP_PACKET setup {};
        setup.RequestType = requestType;
        setup.Request = request;
        setup.Value = value;
        setup.Index = index;
        setup.Length = length;
        std::vector<UCHAR> buffer(length);
        ULONG got = 0;
        if (!m_calls.controlTransfer(m_usb, setup, buffer, got))
            return std::unexpected(lastError());
        buffer.resize(std::min<std::size_t>(got, buffer.size()));
        return std::vector<std::uint8_t>(buffer.begin(), buffer.end());
    }

    // The device's own descriptor of `type` (index 0).
    BOOL descriptorInto(UCHAR type, std::span<UCHAR> buffer, ULONG& got) { return m_calls.getDescriptor(m_usb, type, 0, 0, buffer, got); }

private:
    enum class Direction {
        Out,
        In,
    };

    DeviceError lastError() { return DeviceError::io(m_calls.errorText(m_calls.lastError())); }

    // Zero means no limit, as for libusb; INFINITE itself must not be reached by a finite bound.
    static DWORD waitLimit(std::chrono::milliseconds timeout)
    {
        if (timeout.count() <= 0)
            return INFINITE;
        return static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(timeout.count(), INFINITE - 1));
    }

    // One overlapped transfer, waited for on this thread. The buffer and the
    // OVERLAPPED belong to the transfer until WinUSB gives them back, so every
    // path that started one waits for its result (after aborting the pipe when
    // the time is up) before returning.
    UsbTransferResult transfer(UCHAR pipe, std::span<UCHAR> buffer, std::chrono::milliseconds timeout, Direction direction)
    {
        HANDLE const event = m_calls.createEvent();
        if (!event)
            return { UsbTransferStatus::Error, 0 };
        OVERLAPPED overlapped {};
        overlapped.hEvent = event;
        BOOL const started = direction == Direction::Out ? m_calls.writePipe(m_usb, pipe, buffer, overlapped)
                                                         : m_calls.readPipe(m_usb, pipe, buffer, overlapped);
        if (!started) {
            DWORD const error = m_calls.lastError();
            if (error != ERROR_IO_PENDING) {
                m_calls.closeHandle(event);
                return { transferStatusOf(error), 0 };
            }
        }
        DWORD const waited = m_calls.waitForEvent(event, waitLimit(timeout));
        bool const timedOut = waited == WAIT_TIMEOUT;
        bool const waitFailed = waited != WAIT_OBJECT_0 && !timedOut;
        if (timedOut || waitFailed)
            m_calls.abortPipe(m_usb, pipe);
        ULONG transferred = 0;
        BOOL const ok = m_calls.overlappedResult(m_usb, overlapped, transferred, TRUE);
        DWORD const error = ok ? ERROR_SUCCESS : m_calls.lastError();
        m_calls.closeHandle(event);

        std::size_t const done = std::min<std::size_t>(transferred, buffer.size());
        // A transfer that ended just as the time ran out counts as done.
        if (ok && !waitFailed)
            return { UsbTransferStatus::Completed, done };
        if (timedOut)
            return { UsbTransferStatus::TimedOut, done };
        if (waitFailed)
            return { UsbTransferStatus::Error, done };
        return { transferStatusOf(error), done };
    }

    WindowsUsbCalls& m_calls;
    HANDLE m_file;
    WINUSB_INTERFACE_HANDLE m_usb;
};

std::expected<std::unique_ptr<WindowsOpenDevice>, DeviceError> openNode(WindowsUsbCalls& calls, WindowsUsbNode const& node)
{
    if (node.interfacePath.empty())
        return std::unexpected(DeviceError::io("the device offers no USB device interface to open"));
    HANDLE const file = calls.openDevice(node.interfacePath.c_str());
    if (file == INVALID_HANDLE_VALUE)
        return std::unexpected(DeviceError::io(calls.errorText(calls.lastError())));
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    if (!calls.initialize(file, usb)) {
        DWORD const error = calls.lastError();
        calls.closeHandle(file);
        // The usual case on a till: Windows bound its own printer driver.
        // Say which driver holds the device, so the fix (or the fallback) is clear.
        if (!node.winUsb && !node.service.empty())
            return std::unexpected(DeviceError::io("the device is driven by " + toUtf8(node.service) + ", not WinUSB"));
        return std::unexpected(DeviceError::io("WinUSB cannot drive the device: " + calls.errorText(error)));
    }
    return std::make_unique<WindowsOpenDevice>(calls, file, usb);
}
}

UsbTransferStatus transferStatusOf(DWORD error)
{
    switch (error) {
    case ERROR_SEM_TIMEOUT:
        return UsbTransferStatus::TimedOut;
    case ERROR_OPERATION_ABORTED:
        return UsbTransferStatus::Cancelled;
    // WinUSB reports a stalled pipe as a general failure.
    case ERROR_GEN_FAILURE:
        return UsbTransferStatus::Stall;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_BAD_COMMAND:
        return UsbTransferStatus::NoDevice;
    case ERROR_MORE_DATA:
        return UsbTransferStatus::Overflow;
    default:
        return UsbTransferStatus::Error;
    }
}

std::expected<std::unique_ptr<UsbOpenDevice>, DeviceError> openWinUsbDevice(WindowsUsbCalls& calls, WindowsUsbNode const& node)
{
    auto opened = openNode(calls, node);
    if (!opened)
        return std::unexpected(opened.error());
    return std::unique_ptr<UsbOpenDevice>(std::move(*opened));
}

WinUsbSelfDescription readWinUsbSelfDescription(WindowsUsbCalls& calls, WindowsUsbNode const& node, WithConfiguration withConfiguration)
{
    WinUsbSelfDescription description;
    auto opened = openNode(calls, node);
    if (!opened)
        return description;
    if (withConfiguration == WithConfiguration::Yes) {
        if (auto config = (*opened)->activeConfigDescriptor())
            description.configuration = std::move(*config);
    }
    std::vector<UCHAR> bytes(usbDeviceDescriptorLength);
    ULONG got = 0;
    if ((*opened)->descriptorInto(usbDeviceDescriptorType, bytes, got))
        description.device = parseDeviceDescriptor(Bytes(bytes).first(std::min<std::size_t>(got, bytes.size())));
    return description;
}

}
