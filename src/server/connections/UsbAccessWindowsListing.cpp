// The configuration manager's view of USB: which devices are present, which
// driver holds each, their functions, classes and place on the bus, and the
// interface path a device is opened through.
#include "UsbAccessWindowsParts.h"

#include "WindowsDeviceIds.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <utility>

namespace pexolin {

namespace {

// The interface class the USB hub driver registers for every device it
// enumerates. Opening it reaches the device's function driver: WinUSB, when
// the device is bound to it.
constexpr GUID usbDeviceInterface { 0xA5DCBF10, 0x6530, 0x11D2, { 0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED } };

// A device ID list that grows between the size query and the read (a device
// plugged in meanwhile) is read again, a few times at most.
constexpr int listAttempts = 3;

DeviceError configManagerError(char const* what, CONFIGRET result)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%02lX", static_cast<unsigned long>(result));
    return DeviceError::io(std::string(what) + " (configuration manager error " + code + ")");
}

GUID toGuid(GuidFields const& fields)
{
    GUID guid { fields.data1, fields.data2, fields.data3, {} };
    std::copy(fields.data4.begin(), fields.data4.end(), guid.Data4);
    return guid;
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
    constexpr std::wstring_view winUsb = L"WINUSB";
    return std::ranges::equal(service, winUsb, [](wchar_t x, wchar_t y) { return std::towupper(x) == y; });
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
            if (auto path = firstInterfacePath(calls, toGuid(*guid), instanceId); !path.empty())
                return path;
        }
    }
    return {};
}

}

WindowsUsbNode describeNode(WindowsUsbCalls& calls, std::wstring instanceId, UsbIds ids)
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

std::expected<std::vector<std::wstring>, DeviceError> listUsbInstanceIds(WindowsUsbCalls& calls)
{
    for (int attempt = 0; attempt < listAttempts; ++attempt) {
        ULONG size = 0;
        if (CONFIGRET result = calls.usbDeviceIdListSize(size); result != CR_SUCCESS)
            return std::unexpected(configManagerError("cannot list USB devices", result));
        std::vector<wchar_t> buffer(std::max<ULONG>(size, 1), L'\0');
        CONFIGRET const result = calls.usbDeviceIdList(buffer);
        if (result == CR_BUFFER_SMALL)
            continue;
        if (result != CR_SUCCESS)
            return std::unexpected(configManagerError("cannot list USB devices", result));
        return splitMultiString(buffer);
    }
    return std::unexpected(DeviceError::io("cannot list USB devices: the list kept changing"));
}

}
