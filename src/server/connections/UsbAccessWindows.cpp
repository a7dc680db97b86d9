// USB on Windows: devices listed by the configuration manager, printers opened
// and written through WinUSB. A printer bound to another driver (Windows' own
// usbprint, a vendor driver) cannot be opened here; the job then falls back to
// its serial port or its spooler queue, which is how such printers are meant
// to be reached.
#include "UsbAccessWindows.h"

#include "UsbAccessWindowsParts.h"
#include "UsbDescriptors.h"

#include <utility>

namespace pexolin {

namespace {

class WindowsUsbDevice final : public UsbDevice {
public:
    WindowsUsbDevice(WindowsUsbCalls& calls, WindowsUsbNode node)
        : m_calls(calls)
        , m_node(std::move(node))
    {
    }

    std::expected<UsbDeviceDescriptor, DeviceError> deviceDescriptor() override
    {
        if (!m_descriptor)
            m_descriptor = readDescriptor();
        return *m_descriptor;
    }

    std::expected<UsbConfigurationSummary, DeviceError> activeConfiguration() override
    {
        if (!m_descriptor)
            m_descriptor = readDescriptor();
        return m_node.configuration;
    }

    std::uint8_t busNumber() override { return m_node.hub; }
    std::uint8_t deviceAddress() override { return m_node.port; }

    std::expected<std::unique_ptr<UsbOpenDevice>, DeviceError> open() override { return openWinUsbDevice(m_calls, m_node); }

private:
    // What the configuration manager knows: identifiers and classes, no string
    // indices. A device bound to WinUSB is asked for its own descriptor, which
    // has them, and for its configuration when the classes of its interfaces
    // are not known (a device with a class of its own names only that); no
    // other device is opened just to be listed.
    UsbDeviceDescriptor readDescriptor()
    {
        UsbDeviceDescriptor const known { m_node.deviceClass, m_node.vendorId, m_node.productId, 0, 0, 0 };
        if (!m_node.winUsb)
            return known;
        auto const withConfiguration = m_node.configuration.interfaces.empty() ? WithConfiguration::Yes : WithConfiguration::No;
        auto const description = readWinUsbSelfDescription(m_calls, m_node, withConfiguration);
        if (description.configuration)
            m_node.configuration = summarizeConfiguration(*description.configuration);
        return description.device.value_or(known);
    }

    WindowsUsbCalls& m_calls;
    WindowsUsbNode m_node;
    std::optional<UsbDeviceDescriptor> m_descriptor;
};

class WindowsUsbAccess final : public UsbAccess {
public:
    explicit WindowsUsbAccess(WindowsUsbCalls& calls)
        : m_calls(calls)
    {
    }

    std::expected<std::vector<std::unique_ptr<UsbDevice>>, DeviceError> devices() override
    {
        auto ids = listUsbInstanceIds(m_calls);
        if (!ids)
            return std::unexpected(ids.error());
        std::vector<std::unique_ptr<UsbDevice>> devices;
        for (auto& id : *ids) {
            // Root hubs and the functions of composite devices are listed too;
            // only whole devices count, as on libusb.
            auto const parsed = parseUsbInstanceId(id);
            if (!parsed || parsed->interfaceNumber)
                continue;
            devices.push_back(std::make_unique<WindowsUsbDevice>(m_calls, describeNode(m_calls, std::move(id), parsed->ids)));
        }
        return devices;
    }

private:
    WindowsUsbCalls& m_calls;
};

}

std::unique_ptr<UsbAccess> makeWindowsUsbAccess(WindowsUsbCalls& calls)
{
    return std::make_unique<WindowsUsbAccess>(calls);
}

std::expected<std::unique_ptr<UsbAccess>, DeviceError> UsbAccess::system()
{
    return makeWindowsUsbAccess(WindowsUsbCalls::system());
}

}
