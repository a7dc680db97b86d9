// USB on Windows: devices listed by the configuration manager, printers opened
// and written through WinUSB. A printer bound to another driver (Windows' own
// usbprint, a vendor driver) cannot be opened here; the job then falls back to
// its serial port or its spooler queue, which is how such printers are meant
// to be reached.
#include "UsbAccessWindows.h"

#include "WindowsText.h"

#include <usbspec.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <utility>

namespace pexolin {

namespace {

// The interface class the USB hub driver registers for every device it
// enumerates. Opening it reaches the device's function driver: WinUSB, when
// the device is bound to it.
constexpr GUID usbDeviceInterface { 0xA5DCBF10, 0x6530, 0x11D2, { 0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED } };

constexpr UCHAR deviceDescriptorType = 1;
constexpr UCHAR configurationDescriptorType = 2;
constexpr std::size_t deviceDescriptorLength = 18;
constexpr std::size_t configurationHeaderLength = 9;
// A device ID list that grows between the size query and the read (a device
// plugged in meanwhile) is read again, a few times at most.
constexpr int listAttempts = 3;

DeviceError configManagerError(char const* what, CONFIGRET result)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%02lX", static_cast<unsigned long>(result));
    return DeviceError::io(std::string(what) + " (configuration manager error " + code + ")");
}

bool equalsIgnoringCase(std::wstring_view a, std::wstring_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

bool startsWithIgnoringCase(std::wstring_view text, std::wstring_view prefix)
{
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// Exactly `digits` hex digits at the start of `text`.
std::optional<unsigned> hexPrefix(std::wstring_view text, std::size_t digits)
{
    if (text.size() < digits)
        return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        wchar_t const c = text[i];
        unsigned digit = 0;
        if (c >= L'0' && c <= L'9')
            digit = c - L'0';
        else if (c >= L'a' && c <= L'f')
            digit = c - L'a' + 10;
        else if (c >= L'A' && c <= L'F')
            digit = c - L'A' + 10;
        else
            return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

std::optional<unsigned> decimal(std::wstring_view text)
{
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - L'0');
    }
    return value;
}

// A REG_MULTI_SZ / CM list: strings each ending in NUL, the list ending in an
// empty string. A buffer cut short still yields the strings it holds.
std::vector<std::wstring> splitMultiString(std::span<wchar_t const> buffer)
{
    std::vector<std::wstring> strings;
    std::size_t start = 0;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        if (buffer[i] != L'\0')
            continue;
        if (i == start)
            break;
        strings.emplace_back(buffer.data() + start, i - start);
        start = i + 1;
    }
    return strings;
}

std::vector<wchar_t> wideBuffer(std::span<BYTE const> bytes)
{
    std::vector<wchar_t> wide(bytes.size() / sizeof(wchar_t) + 1, L'\0');
    std::memcpy(wide.data(), bytes.data(), bytes.size() / sizeof(wchar_t) * sizeof(wchar_t));
    return wide;
}

// A string or multi-string registry property of a device node; empty when
// the node has none.
std::vector<std::wstring> nodeStrings(WindowsUsbCalls& calls, DEVINST node, ULONG property)
{
    ULONG size = 0;
    std::vector<BYTE> bytes;
    CONFIGRET result = calls.nodeProperty(node, property, {}, size);
    if (result != CR_BUFFER_SMALL || size == 0)
        return {};
    bytes.resize(size);
    if (calls.nodeProperty(node, property, bytes, size) != CR_SUCCESS)
        return {};
    bytes.resize(std::min<std::size_t>(size, bytes.size()));
    auto wide = wideBuffer(bytes);
    return splitMultiString(wide);
}

std::wstring nodeString(WindowsUsbCalls& calls, DEVINST node, ULONG property)
{
    auto strings = nodeStrings(calls, node, property);
    return strings.empty() ? std::wstring() : std::move(strings.front());
}

std::wstring firstInterfacePath(WindowsUsbCalls& calls, GUID const& interfaceClass, std::wstring const& instanceId)
{
    for (int attempt = 0; attempt < listAttempts; ++attempt) {
        ULONG size = 0;
        if (calls.interfaceListSize(interfaceClass, instanceId.c_str(), size) != CR_SUCCESS || size <= 1)
            return {};
        std::vector<wchar_t> buffer(size, L'\0');
        CONFIGRET const result = calls.interfaceList(interfaceClass, instanceId.c_str(), buffer);
        if (result == CR_BUFFER_SMALL)
            continue;
        if (result != CR_SUCCESS)
            return {};
        auto paths = splitMultiString(buffer);
        return paths.empty() ? std::wstring() : std::move(paths.front());
    }
    return {};
}

bool isWinUsb(std::wstring_view service)
{
    return equalsIgnoringCase(service, L"WinUSB");
}

// The interface a function bound to WinUSB offers: its INF names the
// interface class in the hardware key ("DeviceInterfaceGUIDs", a list, or
// the older "DeviceInterfaceGUID").
std::wstring winUsbFunctionPath(WindowsUsbCalls& calls, DEVINST function, std::wstring const& instanceId)
{
    for (wchar_t const* name : { L"DeviceInterfaceGUIDs", L"DeviceInterfaceGUID" }) {
        std::vector<BYTE> bytes(1024);
        DWORD size = static_cast<DWORD>(bytes.size() - sizeof(wchar_t));
        if (calls.nodeKeyValue(function, name, bytes, size) != ERROR_SUCCESS)
            continue;
        bytes.resize(std::min<std::size_t>(size, bytes.size()));
        auto const wide = wideBuffer(bytes);
        for (auto const& text : splitMultiString(wide)) {
            auto const guid = parseGuid(text);
            if (!guid)
                continue;
            if (auto path = firstInterfacePath(calls, *guid, instanceId); !path.empty())
                return path;
        }
    }
    return {};
}

WindowsUsbNode describeNode(WindowsUsbCalls& calls, std::wstring instanceId, UsbInstanceId const& ids)
{
    WindowsUsbNode node;
    node.instanceId = std::move(instanceId);
    node.vendorId = ids.vendorId;
    node.productId = ids.productId;
    node.interfacePath = firstInterfacePath(calls, usbDeviceInterface, node.instanceId);
    node.configuration.value = 1; // Windows always selects the first configuration.

    DEVINST devnode = 0;
    if (calls.locateNode(node.instanceId.c_str(), devnode) != CR_SUCCESS)
        return node;
    node.service = nodeString(calls, devnode, CM_DRP_SERVICE);
    node.winUsb = isWinUsb(node.service);
    if (auto location = parseUsbLocation(nodeString(calls, devnode, CM_DRP_LOCATION_INFORMATION))) {
        node.hub = location->hub;
        node.port = location->port;
    }
    auto const compatible = nodeStrings(calls, devnode, CM_DRP_COMPATIBLEIDS);
    node.deviceClass = classFromCompatibleIds(compatible, L"DevClass").value_or(0);

    // A composite device has one child node per function, "…&MI_nn"; a
    // single-function device carries its interface's class itself.
    DEVINST child = 0;
    for (CONFIGRET result = calls.firstChild(devnode, child); result == CR_SUCCESS; result = calls.nextSibling(child, child)) {
        std::vector<wchar_t> id(MAX_DEVICE_ID_LEN + 1, L'\0');
        if (calls.nodeId(child, id) != CR_SUCCESS)
            continue;
        auto const childIds = parseUsbInstanceId(id.data());
        if (!childIds || !childIds->interfaceNumber)
            continue;
        auto const childCompatible = nodeStrings(calls, child, CM_DRP_COMPATIBLEIDS);
        UsbInterfaceSummary function { *childIds->interfaceNumber, {} };
        if (auto interfaceClass = classFromCompatibleIds(childCompatible, L"Class"))
            function.alternateClasses.push_back(*interfaceClass);
        node.configuration.interfaces.push_back(std::move(function));
        // Windows binds drivers to each function of a composite device, so
        // the device itself is opened through its WinUSB function.
        if (!node.winUsb && isWinUsb(nodeString(calls, child, CM_DRP_SERVICE))) {
            if (auto path = winUsbFunctionPath(calls, child, id.data()); !path.empty()) {
                node.interfacePath = std::move(path);
                node.winUsb = true;
            }
        }
    }
    if (node.configuration.interfaces.empty()) {
        if (auto interfaceClass = classFromCompatibleIds(compatible, L"Class"))
            node.configuration.interfaces.push_back({ 0, { *interfaceClass } });
    }
    return node;
}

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
        if (!m_calls.getDescriptor(m_usb, configurationDescriptorType, 0, 0, header, got))
            return std::unexpected(lastError());
        std::size_t const total = got >= configurationHeaderLength && header[1] == configurationDescriptorType
            ? static_cast<std::size_t>(header[2] | (header[3] << 8))
            : 0;
        if (total < configurationHeaderLength)
            return std::unexpected(DeviceError::io("the device sent no valid configuration descriptor"));
        std::vector<UCHAR> bytes(total);
        if (!m_calls.getDescriptor(m_usb, configurationDescriptorType, 0, 0, bytes, got))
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

    std::expected<std::unique_ptr<UsbOpenDevice>, DeviceError> open() override
    {
        auto opened = openNode(m_calls, m_node);
        if (!opened)
            return std::unexpected(opened.error());
        return std::unique_ptr<UsbOpenDevice>(std::move(*opened));
    }

private:
    // What the configuration manager knows: identifiers and classes, no string
    // indices. A device bound to WinUSB is asked for its own descriptor, which
    // has them, and for its configuration when the classes of its interfaces
    // are not known (a device with a class of its own names only that); no
    // other device is opened just to be listed.
    UsbDeviceDescriptor readDescriptor()
    {
        UsbDeviceDescriptor descriptor { m_node.deviceClass, m_node.vendorId, m_node.productId, 0, 0, 0 };
        if (!m_node.winUsb)
            return descriptor;
        auto opened = openNode(m_calls, m_node);
        if (!opened)
            return descriptor;
        if (m_node.configuration.interfaces.empty()) {
            if (auto config = (*opened)->activeConfigDescriptor())
                m_node.configuration = summarizeConfiguration(*config);
        }
        std::vector<UCHAR> bytes(deviceDescriptorLength);
        ULONG got = 0;
        if (!(*opened)->descriptorInto(deviceDescriptorType, bytes, got) || got < deviceDescriptorLength || bytes[1] != deviceDescriptorType)
            return descriptor;
        return UsbDeviceDescriptor { bytes[4], static_cast<std::uint16_t>(bytes[8] | (bytes[9] << 8)),
            static_cast<std::uint16_t>(bytes[10] | (bytes[11] << 8)), bytes[14], bytes[15], bytes[16] };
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
        auto ids = deviceIds();
        if (!ids)
            return std::unexpected(ids.error());
        std::vector<std::unique_ptr<UsbDevice>> devices;
        for (auto& id : *ids) {
            // Root hubs and the functions of composite devices are listed too;
            // only whole devices count, as on libusb.
            auto const parsed = parseUsbInstanceId(id);
            if (!parsed || parsed->interfaceNumber)
                continue;
            devices.push_back(std::make_unique<WindowsUsbDevice>(m_calls, describeNode(m_calls, std::move(id), *parsed)));
        }
        return devices;
    }

private:
    std::expected<std::vector<std::wstring>, DeviceError> deviceIds()
    {
        for (int attempt = 0; attempt < listAttempts; ++attempt) {
            ULONG size = 0;
            if (CONFIGRET result = m_calls.usbDeviceIdListSize(size); result != CR_SUCCESS)
                return std::unexpected(configManagerError("cannot list USB devices", result));
            std::vector<wchar_t> buffer(std::max<ULONG>(size, 1), L'\0');
            CONFIGRET const result = m_calls.usbDeviceIdList(buffer);
            if (result == CR_BUFFER_SMALL)
                continue;
            if (result != CR_SUCCESS)
                return std::unexpected(configManagerError("cannot list USB devices", result));
            return splitMultiString(buffer);
        }
        return std::unexpected(DeviceError::io("cannot list USB devices: the list kept changing"));
    }

    WindowsUsbCalls& m_calls;
};

class SystemUsbCalls final : public WindowsUsbCalls {
public:
    CONFIGRET usbDeviceIdListSize(ULONG& size) override
    {
        return CM_Get_Device_ID_List_SizeW(&size, L"USB", CM_GETIDLIST_FILTER_ENUMERATOR | CM_GETIDLIST_FILTER_PRESENT);
    }
    CONFIGRET usbDeviceIdList(std::span<wchar_t> buffer) override
    {
        return CM_Get_Device_ID_ListW(
            L"USB", buffer.data(), static_cast<ULONG>(buffer.size()), CM_GETIDLIST_FILTER_ENUMERATOR | CM_GETIDLIST_FILTER_PRESENT);
    }
    CONFIGRET interfaceListSize(GUID const& interfaceClass, wchar_t const* instanceId, ULONG& size) override
    {
        return CM_Get_Device_Interface_List_SizeW(
            &size, const_cast<GUID*>(&interfaceClass), const_cast<wchar_t*>(instanceId), CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    }
    CONFIGRET interfaceList(GUID const& interfaceClass, wchar_t const* instanceId, std::span<wchar_t> buffer) override
    {
        return CM_Get_Device_Interface_ListW(const_cast<GUID*>(&interfaceClass), const_cast<wchar_t*>(instanceId), buffer.data(),
            static_cast<ULONG>(buffer.size()), CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    }
    CONFIGRET locateNode(wchar_t const* instanceId, DEVINST& node) override
    {
        return CM_Locate_DevNodeW(&node, const_cast<wchar_t*>(instanceId), CM_LOCATE_DEVNODE_NORMAL);
    }
    CONFIGRET firstChild(DEVINST parent, DEVINST& child) override { return CM_Get_Child(&child, parent, 0); }
    CONFIGRET nextSibling(DEVINST node, DEVINST& sibling) override { return CM_Get_Sibling(&sibling, node, 0); }
    CONFIGRET nodeId(DEVINST node, std::span<wchar_t> buffer) override
    {
        return CM_Get_Device_IDW(node, buffer.data(), static_cast<ULONG>(buffer.size()), 0);
    }
    CONFIGRET nodeProperty(DEVINST node, ULONG property, std::span<BYTE> buffer, ULONG& size) override
    {
        size = static_cast<ULONG>(buffer.size());
        return CM_Get_DevNode_Registry_PropertyW(node, property, nullptr, buffer.empty() ? nullptr : buffer.data(), &size, 0);
    }
    LONG nodeKeyValue(DEVINST node, wchar_t const* name, std::span<BYTE> buffer, DWORD& size) override
    {
        HKEY key {};
        if (CM_Open_DevNode_Key(node, KEY_READ, 0, RegDisposition_OpenExisting, &key, CM_REGISTRY_HARDWARE) != CR_SUCCESS)
            return ERROR_FILE_NOT_FOUND;
        LONG const result = RegQueryValueExW(key, name, nullptr, nullptr, buffer.data(), &size);
        RegCloseKey(key);
        return result;
    }

    HANDLE openDevice(wchar_t const* path) override
    {
        return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    }
    void closeHandle(HANDLE handle) override { CloseHandle(handle); }
    HANDLE createEvent() override { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    DWORD waitForEvent(HANDLE event, DWORD milliseconds) override { return WaitForSingleObject(event, milliseconds); }
    DWORD lastError() override { return GetLastError(); }
    std::string errorText(DWORD code) override { return systemErrorText(code); }

    BOOL initialize(HANDLE device, WINUSB_INTERFACE_HANDLE& usb) override { return WinUsb_Initialize(device, &usb); }
    BOOL freeInterface(WINUSB_INTERFACE_HANDLE usb) override { return WinUsb_Free(usb); }
    BOOL queryInterfaceSettings(WINUSB_INTERFACE_HANDLE usb, UCHAR alternate, USB_INTERFACE_DESCRIPTOR& descriptor) override
    {
        return WinUsb_QueryInterfaceSettings(usb, alternate, &descriptor);
    }
    BOOL getDescriptor(
        WINUSB_INTERFACE_HANDLE usb, UCHAR type, UCHAR index, USHORT language, std::span<UCHAR> buffer, ULONG& transferred) override
    {
        return WinUsb_GetDescriptor(usb, type, index, language, buffer.data(), static_cast<ULONG>(buffer.size()), &transferred);
    }
    BOOL setPipeTimeout(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, ULONG milliseconds) override
    {
        // INFINITE is not a WinUSB value: zero is its "no limit".
        ULONG value = milliseconds == INFINITE ? 0 : milliseconds;
        return WinUsb_SetPipePolicy(usb, pipe, PIPE_TRANSFER_TIMEOUT, sizeof value, &value);
    }
    BOOL controlTransfer(WINUSB_INTERFACE_HANDLE usb, WINUSB_SETUP_PACKET setup, std::span<UCHAR> buffer, ULONG& transferred) override
    {
        return WinUsb_ControlTransfer(usb, setup, buffer.data(), static_cast<ULONG>(buffer.size()), &transferred, nullptr);
    }
    BOOL writePipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, std::span<UCHAR> buffer, OVERLAPPED& overlapped) override
    {
        return WinUsb_WritePipe(usb, pipe, buffer.data(), static_cast<ULONG>(buffer.size()), nullptr, &overlapped);
    }
    BOOL readPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, std::span<UCHAR> buffer, OVERLAPPED& overlapped) override
    {
        return WinUsb_ReadPipe(usb, pipe, buffer.data(), static_cast<ULONG>(buffer.size()), nullptr, &overlapped);
    }
    BOOL overlappedResult(WINUSB_INTERFACE_HANDLE usb, OVERLAPPED& overlapped, ULONG& transferred, BOOL wait) override
    {
        return WinUsb_GetOverlappedResult(usb, &overlapped, &transferred, wait);
    }
    BOOL abortPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe) override { return WinUsb_AbortPipe(usb, pipe); }
};

}

std::optional<UsbInstanceId> parseUsbInstanceId(std::wstring_view id)
{
    // USB\VID_vvvv&PID_pppp[&MI_nn]\instance
    constexpr std::wstring_view prefix = L"USB\\VID_";
    if (!startsWithIgnoringCase(id, prefix))
        return std::nullopt;
    id.remove_prefix(prefix.size());
    auto const vendor = hexPrefix(id, 4);
    if (!vendor || !startsWithIgnoringCase(id.substr(4), L"&PID_"))
        return std::nullopt;
    id.remove_prefix(4 + 5);
    auto const product = hexPrefix(id, 4);
    if (!product)
        return std::nullopt;
    id.remove_prefix(4);
    UsbInstanceId parsed { static_cast<std::uint16_t>(*vendor), static_cast<std::uint16_t>(*product), std::nullopt };
    if (startsWithIgnoringCase(id, L"&MI_")) {
        auto const number = hexPrefix(id.substr(4), 2);
        if (!number)
            return std::nullopt;
        parsed.interfaceNumber = static_cast<std::uint8_t>(*number);
        id.remove_prefix(4 + 2);
    }
    // Whatever follows must start the instance part; "VID_04B8&PID_0E150" is no match.
    if (!id.empty() && id.front() != L'\\')
        return std::nullopt;
    return parsed;
}

std::optional<std::uint8_t> classFromCompatibleIds(std::span<std::wstring const> compatibleIds, std::wstring_view prefix)
{
    for (auto const& id : compatibleIds) {
        std::wstring_view rest = id;
        if (!startsWithIgnoringCase(rest, L"USB\\"))
            continue;
        rest.remove_prefix(4);
        if (!startsWithIgnoringCase(rest, prefix) || rest.substr(prefix.size()).substr(0, 1) != L"_")
            continue;
        rest.remove_prefix(prefix.size() + 1);
        auto const value = hexPrefix(rest, 2);
        if (value && (rest.size() == 2 || rest[2] == L'&'))
            return static_cast<std::uint8_t>(*value);
    }
    return std::nullopt;
}

std::optional<GUID> parseGuid(std::wstring_view text)
{
    // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
    if (text.size() != 38 || text.front() != L'{' || text.back() != L'}')
        return std::nullopt;
    text = text.substr(1, 36);
    for (std::size_t dash : { 8, 13, 18, 23 })
        if (text[dash] != L'-')
            return std::nullopt;
    auto const data1 = hexPrefix(text, 8);
    auto const data2 = hexPrefix(text.substr(9), 4);
    auto const data3 = hexPrefix(text.substr(14), 4);
    if (!data1 || !data2 || !data3)
        return std::nullopt;
    GUID guid { static_cast<unsigned long>(*data1), static_cast<unsigned short>(*data2), static_cast<unsigned short>(*data3), {} };
    constexpr std::size_t byteAt[8] = { 19, 21, 24, 26, 28, 30, 32, 34 };
    for (std::size_t i = 0; i < 8; ++i) {
        auto const byte = hexPrefix(text.substr(byteAt[i]), 2);
        if (!byte)
            return std::nullopt;
        guid.Data4[i] = static_cast<unsigned char>(*byte);
    }
    return guid;
}

std::optional<UsbLocation> parseUsbLocation(std::wstring_view text)
{
    constexpr std::wstring_view portPrefix = L"Port_#";
    constexpr std::wstring_view hubPrefix = L".Hub_#";
    if (!startsWithIgnoringCase(text, portPrefix))
        return std::nullopt;
    text.remove_prefix(portPrefix.size());
    auto const dot = text.find(L'.');
    if (dot == std::wstring_view::npos)
        return std::nullopt;
    auto const port = decimal(text.substr(0, dot));
    text.remove_prefix(dot);
    if (!port || !startsWithIgnoringCase(text, hubPrefix))
        return std::nullopt;
    auto const hub = decimal(text.substr(hubPrefix.size()));
    if (!hub || *hub > 255 || *port > 255)
        return std::nullopt;
    return UsbLocation { static_cast<std::uint8_t>(*hub), static_cast<std::uint8_t>(*port) };
}

UsbConfigurationSummary summarizeConfiguration(Bytes config)
{
    UsbConfigurationSummary summary;
    if (config.size() >= configurationHeaderLength)
        summary.value = config[5];
    for (std::size_t offset = 0; offset + 2 <= config.size();) {
        std::uint8_t const length = config[offset];
        if (length < 2 || offset + length > config.size())
            break;
        if (config[offset + 1] == 4 && length >= 9) {
            std::uint8_t const number = config[offset + 2];
            auto same = std::find_if(summary.interfaces.begin(), summary.interfaces.end(),
                [&](UsbInterfaceSummary const& known) { return known.number == number; });
            if (same == summary.interfaces.end())
                summary.interfaces.push_back({ number, { config[offset + 5] } });
            else
                same->alternateClasses.push_back(config[offset + 5]);
        }
        offset += length;
    }
    return summary;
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

std::unique_ptr<UsbAccess> makeWindowsUsbAccess(WindowsUsbCalls& calls)
{
    return std::make_unique<WindowsUsbAccess>(calls);
}

WindowsUsbCalls& WindowsUsbCalls::system()
{
    static SystemUsbCalls calls;
    return calls;
}

std::expected<std::unique_ptr<UsbAccess>, DeviceError> UsbAccess::system()
{
    return makeWindowsUsbAccess(WindowsUsbCalls::system());
}

}
