#pragma once

// USB on Windows (built on Windows only): devices found through the
// configuration manager (cfgmgr32), printers driven through WinUSB.
//
// The system calls go through WindowsUsbCalls, one member per Win32 call, so
// that everything around them (enumeration, endpoint and interface choice,
// overlapped transfers and their time-outs, error texts) runs in tests against
// a scripted device: no USB stack that can be run on a build machine
// implements WinUSB. The texts and descriptors are read by the portable
// WindowsDeviceIds and UsbDescriptors, tested on every build.
//
// The files: UsbAccessWindowsListing.cpp (configuration manager),
// UsbAccessWindowsWinUsb.cpp (open, descriptors, transfers),
// UsbAccessWindowsCalls.cpp (the real Win32 calls), UsbAccessWindows.cpp
// (the UsbAccess they make up).

#include "UsbAccess.h"
#include "UsbDescriptors.h"
#include "WindowsDeviceIds.h"

#include <windows.h>

#include <cfgmgr32.h>
#include <winusb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolin {

// The Win32 calls the USB layer makes. Each member is the call named in its
// comment with the arguments the layer never varies left out; results and
// GetLastError() mean what they mean there. Implementations may be called from
// any one thread at a time.
class WindowsUsbCalls {
public:
    virtual ~WindowsUsbCalls() = default;

    // CM_Get_Device_ID_List_SizeW / CM_Get_Device_ID_ListW with the
    // "USB" enumerator filter, present devices only.
    virtual CONFIGRET usbDeviceIdListSize(ULONG& size) = 0;
    virtual CONFIGRET usbDeviceIdList(std::span<wchar_t> buffer) = 0;
    // CM_Get_Device_Interface_List_SizeW / CM_Get_Device_Interface_ListW for
    // the present interfaces of class `interfaceClass` on one device.
    virtual CONFIGRET interfaceListSize(GUID const& interfaceClass, wchar_t const* instanceId, ULONG& size) = 0;
    virtual CONFIGRET interfaceList(GUID const& interfaceClass, wchar_t const* instanceId, std::span<wchar_t> buffer) = 0;
    // CM_Locate_DevNodeW (normal), CM_Get_Child, CM_Get_Sibling, CM_Get_Device_IDW.
    virtual CONFIGRET locateNode(wchar_t const* instanceId, DEVINST& node) = 0;
    virtual CONFIGRET firstChild(DEVINST parent, DEVINST& child) = 0;
    virtual CONFIGRET nextSibling(DEVINST node, DEVINST& sibling) = 0;
    virtual CONFIGRET nodeId(DEVINST node, std::span<wchar_t> buffer) = 0;
    // CM_Get_DevNode_Registry_PropertyW; `size` is in bytes, in and out.
    virtual CONFIGRET nodeProperty(DEVINST node, ULONG property, std::span<BYTE> buffer, ULONG& size) = 0;
    // A value of the node's hardware key: CM_Open_DevNode_Key (read,
    // existing, CM_REGISTRY_HARDWARE), RegQueryValueExW, RegCloseKey. Returns
    // the Win32 result; `size` is in bytes, in and out.
    virtual LONG nodeKeyValue(DEVINST node, wchar_t const* name, std::span<BYTE> buffer, DWORD& size) = 0;

    // CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ |
    // FILE_SHARE_WRITE, OPEN_EXISTING, FILE_FLAG_OVERLAPPED), CloseHandle.
    virtual HANDLE openDevice(wchar_t const* path) = 0;
    virtual void closeHandle(HANDLE handle) = 0;
    // CreateEventW (manual reset, not signalled), WaitForSingleObject.
    virtual HANDLE createEvent() = 0;
    virtual DWORD waitForEvent(HANDLE event, DWORD milliseconds) = 0;
    virtual DWORD lastError() = 0;
    // FormatMessageW for a Win32 error code.
    virtual std::string errorText(DWORD code) = 0;

    // WinUsb_Initialize, WinUsb_Free, WinUsb_QueryInterfaceSettings, WinUsb_GetDescriptor.
    virtual BOOL initialize(HANDLE device, WINUSB_INTERFACE_HANDLE& usb) = 0;
    virtual BOOL freeInterface(WINUSB_INTERFACE_HANDLE usb) = 0;
    virtual BOOL queryInterfaceSettings(WINUSB_INTERFACE_HANDLE usb, UCHAR alternate, USB_INTERFACE_DESCRIPTOR& descriptor) = 0;
    virtual BOOL getDescriptor(
        WINUSB_INTERFACE_HANDLE usb, UCHAR type, UCHAR index, USHORT language, std::span<UCHAR> buffer, ULONG& transferred)
        = 0;
    // WinUsb_SetPipePolicy(PIPE_TRANSFER_TIMEOUT).
    virtual BOOL setPipeTimeout(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, ULONG milliseconds) = 0;
    // Synchronous (no OVERLAPPED): the default pipe's time-out policy bounds it.
    virtual BOOL controlTransfer(WINUSB_INTERFACE_HANDLE usb, WINUSB_SETUP_PACKET setup, std::span<UCHAR> buffer, ULONG& transferred) = 0;
    // Overlapped: `buffer` and `overlapped` must stay in place until the
    // transfer has ended (WinUsb_GetOverlappedResult with wait set).
    virtual BOOL writePipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, std::span<UCHAR> buffer, OVERLAPPED& overlapped) = 0;
    virtual BOOL readPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, std::span<UCHAR> buffer, OVERLAPPED& overlapped) = 0;
    virtual BOOL overlappedResult(WINUSB_INTERFACE_HANDLE usb, OVERLAPPED& overlapped, ULONG& transferred, BOOL wait) = 0;
    virtual BOOL abortPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe) = 0;

    // The calls of this system.
    static WindowsUsbCalls& system();

protected:
    WindowsUsbCalls() = default;
};

// What the configuration manager says about one USB device (not one of its
// interfaces), read once per listing.
struct WindowsUsbNode {
    std::wstring instanceId;
    std::uint16_t vendorId {};
    std::uint16_t productId {};
    // What open() opens: the device's USB device interface or, for a
    // composite device, the WinUSB interface of its first function bound to
    // WinUSB. Empty when there is none.
    std::wstring interfacePath;
    // The function driver's service name ("WinUSB", "usbprint", "usbccgp", …); may be empty.
    std::wstring service;
    // The device, or one of its functions, is bound to WinUSB.
    bool winUsb {};
    // From the compatible identifiers: the device class (USB\DevClass_xx, 0
    // for per-interface classes) and the interfaces with their class
    // (USB\Class_xx of the device itself, or of each MI_nn child of a
    // composite device).
    std::uint8_t deviceClass {};
    UsbConfigurationSummary configuration;
    // "Port_#0002.Hub_#0003": hub 3 stands for the bus, port 2 for the address.
    std::uint8_t hub {};
    std::uint8_t port {};
};

// The transfer state a WinUSB call that failed with `error` ended in.
UsbTransferStatus transferStatusOf(DWORD error);

// A USB session on these calls: every listing reads the configuration manager
// anew. The calls must outlive the session and every device it lists.
std::unique_ptr<UsbAccess> makeWindowsUsbAccess(WindowsUsbCalls& calls);

}
