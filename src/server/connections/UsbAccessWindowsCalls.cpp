// The Win32 calls of the USB layer, one member each (WindowsUsbCalls), made
// for real: the only file of the layer that calls cfgmgr32, the registry and
// WinUSB directly.
#include "UsbAccessWindows.h"

#include "WindowsText.h"

namespace pexolin {

namespace {

// Passes each request of the USB layer on to Windows and keeps no state of its own, so handles,
// device nodes and buffers belong to the caller throughout. Spans are split into pointer and
// length, and results go back unjudged: configuration manager calls return their own code, while
// the BOOL and HANDLE calls leave the reason in lastError(), to be read on the same thread before
// another call replaces it. A device is opened, then initialized, then used for transfers;
// freeInterface() comes before closeHandle().
class SystemUsbCalls final : public WindowsUsbCalls {
public:
    CONFIGRET usbDeviceIdListSize(ULONG& size) override
    {
        // The size counts characters, closing null included. The filter flags must match those of
        // usbDeviceIdList(), or the size would describe a different list.
        return CM_Get_Device_ID_List_SizeW(&size, L"USB", CM_GETIDLIST_FILTER_ENUMERATOR | CM_GETIDLIST_FILTER_PRESENT);
    }
    CONFIGRET usbDeviceIdList(std::span<wchar_t> buffer) override
    {
        return CM_Get_Device_ID_ListW(
            L"USB", buffer.data(), static_cast<ULONG>(buffer.size()), CM_GETIDLIST_FILTER_ENUMERATOR | CM_GETIDLIST_FILTER_PRESENT);
    }
    CONFIGRET interfaceListSize(GUID const& interfaceClass, wchar_t const* instanceId, ULONG& size) override
    {
        // The casts only satisfy parameter types that lack const; both arguments are inputs. A
        // size of 1 is the closing null alone, an empty list.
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
    // `node` is a copy, so a caller may pass one variable as both arguments, as describeNode()
    // does to walk the children.
    CONFIGRET nextSibling(DEVINST node, DEVINST& sibling) override { return CM_Get_Sibling(&sibling, node, 0); }
    CONFIGRET nodeId(DEVINST node, std::span<wchar_t> buffer) override
    {
        return CM_Get_Device_IDW(node, buffer.data(), static_cast<ULONG>(buffer.size()), 0);
    }
    CONFIGRET nodeProperty(DEVINST node, ULONG property, std::span<BYTE> buffer, ULONG& size) override
    {
        // The span sets the size, whatever the caller had in it. An empty span gives 0 and a null
        // pointer, which turns the call into a size query: CR_BUFFER_SMALL, with the bytes needed
        // in `size`.
        size = static_cast<ULONG>(buffer.size());
        return CM_Get_DevNode_Registry_PropertyW(node, property, nullptr, buffer.empty() ? nullptr : buffer.data(), &size, 0);
    }
    LONG nodeKeyValue(DEVINST node, wchar_t const* name, std::span<BYTE> buffer, DWORD& size) override
    {
        HKEY key {};
        // A CONFIGRET is no Win32 code, so every failure to open the key is reported as a missing
        // value.
        if (CM_Open_DevNode_Key(node, KEY_READ, 0, RegDisposition_OpenExisting, &key, CM_REGISTRY_HARDWARE) != CR_SUCCESS)
            return ERROR_FILE_NOT_FOUND;
        // Here the caller's `size` is the limit, not the span's length, and must not exceed it:
        // winUsbFunctionPath() offers 1022 of its 1024 bytes.
        LONG const result = RegQueryValueExW(key, name, nullptr, nullptr, buffer.data(), &size);
        RegCloseKey(key);
        return result;
    }

    HANDLE openDevice(wchar_t const* path) override
    {
        // WinUSB needs a handle opened for overlapped use. Failure is INVALID_HANDLE_VALUE,
        // whereas createEvent() fails with null.
        return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    }
    void closeHandle(HANDLE handle) override { CloseHandle(handle); }
    // Manual reset keeps the event signalled after waitForEvent(), so a later overlappedResult()
    // that waits on it still sees the end of the transfer.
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
        // 5000 stays 5000 milliseconds; a caller's own 0 also means no limit.
        return WinUsb_SetPipePolicy(usb, pipe, PIPE_TRANSFER_TIMEOUT, sizeof value, &value);
    }
    BOOL controlTransfer(WINUSB_INTERFACE_HANDLE usb, WINUSB_SETUP_PACKET setup, std::span<UCHAR> buffer, ULONG& transferred) override
    {
        return WinUsb_ControlTransfer(usb, setup, buffer.data(), static_cast<ULONG>(buffer.size()), &transferred, nullptr);
    }
    BOOL writePipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, std::span<UCHAR> buffer, OVERLAPPED& overlapped) override
    {
        // No byte count is taken here, as the transfer may still be running: FALSE with
        // ERROR_IO_PENDING is a normal start, and overlappedResult() delivers the count.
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
    // Cancelled transfers still have to be collected through overlappedResult() before their
    // buffers go.
    BOOL abortPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe) override { return WinUsb_AbortPipe(usb, pipe); }
};

}

WindowsUsbCalls& WindowsUsbCalls::system()
{
    // Built on first use and kept until the program exits, so it outlives the sessions that hold a
    // reference to it.
    static SystemUsbCalls calls;
    return calls;
}

}
