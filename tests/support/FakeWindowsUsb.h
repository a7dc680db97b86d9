#pragma once

// A scripted USB stack behind WindowsUsbCalls (Windows builds only): devices as
// the configuration manager describes them, WinUSB handles that record what is
// written and answer reads and control requests, and transfers that complete at
// once, complete later, never complete, or fail with a given Win32 error. Every
// handle it gives out is counted, so a test can check that nothing stays open.

#include "UsbAccessWindows.h"

#include "ByteVector.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pexolin::test {

// How one bulk transfer ends.
struct ScriptedTransfer {
    enum class Kind {
        AtOnce,  // the call itself succeeds
        Later,   // ERROR_IO_PENDING, then the event is signalled
        Never,   // ERROR_IO_PENDING and no completion until the pipe is aborted
        Refused, // the call fails with `error`
    };
    Kind kind { Kind::AtOnce };
    // Bytes the transfer moves (-1: the whole buffer) and, for Later, the
    // error it ends with (0: success).
    long transferred { -1 };
    DWORD error {};
};

struct FakeUsbFunction {
    std::wstring instanceId; // "USB\VID_…&PID_…&MI_nn\…"
    std::vector<std::wstring> compatibleIds;
    std::wstring service;
    // A function bound to WinUSB: the interface classes its hardware key names
    // ("DeviceInterfaceGUIDs"), and the path of its interface of class
    // `interfaceClass`, which opens the whole device.
    std::vector<std::wstring> interfaceGuids;
    GUID interfaceClass {};
    std::wstring path;
};

struct FakeUsbDevice {
    std::wstring instanceId;
    std::wstring path { L"\\\\?\\usb#fake" }; // empty: no USB device interface
    std::wstring service { L"WinUSB" };
    std::vector<std::wstring> compatibleIds { L"USB\\Class_07&SubClass_01&Prot_02", L"USB\\Class_07&SubClass_01", L"USB\\Class_07" };
    std::wstring location { L"Port_#0002.Hub_#0001" };
    std::vector<FakeUsbFunction> functions;

    ByteVector deviceDescriptor;
    ByteVector configDescriptor;
    UCHAR interfaceNumber {};
    DWORD openError {};       // CreateFileW fails with it
    DWORD initializeError {}; // WinUsb_Initialize fails with it
    // GET_DESCRIPTOR(STRING) replies by wValue (0x0300 | index); missing ones fail.
    std::map<std::uint16_t, ByteVector> strings;
    ByteVector inBytes; // what the bulk IN pipe delivers

    // What happened to it.
    std::deque<ScriptedTransfer> transfers;            // the next bulk transfers; AtOnce when empty
    std::vector<std::pair<UCHAR, ByteVector>> written; // pipe, bytes the device took
    std::vector<DWORD> waits;                          // the limit of each wait for a transfer
    std::vector<UCHAR> aborted;
    std::vector<ULONG> controlTimeouts;
    int opens {};
};

class FakeWindowsUsb final : public WindowsUsbCalls {
public:
    std::vector<FakeUsbDevice> devices;
    CONFIGRET listResult { CR_SUCCESS };
    int listGrowths {}; // how many reads of the ID list find it grown

    // Handles given out and not yet closed or freed.
    int openHandles() const { return m_openFiles + m_openUsb + m_openEvents; }

    CONFIGRET usbDeviceIdListSize(ULONG& size) override;
    CONFIGRET usbDeviceIdList(std::span<wchar_t> buffer) override;
    CONFIGRET interfaceListSize(GUID const& interfaceClass, wchar_t const* instanceId, ULONG& size) override;
    CONFIGRET interfaceList(GUID const& interfaceClass, wchar_t const* instanceId, std::span<wchar_t> buffer) override;
    CONFIGRET locateNode(wchar_t const* instanceId, DEVINST& node) override;
    CONFIGRET firstChild(DEVINST parent, DEVINST& child) override;
    CONFIGRET nextSibling(DEVINST node, DEVINST& sibling) override;
    CONFIGRET nodeId(DEVINST node, std::span<wchar_t> buffer) override;
    CONFIGRET nodeProperty(DEVINST node, ULONG property, std::span<BYTE> buffer, ULONG& size) override;
    LONG nodeKeyValue(DEVINST node, wchar_t const* name, std::span<BYTE> buffer, DWORD& size) override;

    HANDLE openDevice(wchar_t const* path) override;
    void closeHandle(HANDLE handle) override;
    HANDLE createEvent() override;
    DWORD waitForEvent(HANDLE event, DWORD milliseconds) override;
    DWORD lastError() override { return m_lastError; }
    std::string errorText(DWORD code) override { return "system error " + std::to_string(code); }

    BOOL initialize(HANDLE device, WINUSB_INTERFACE_HANDLE& usb) override;
    BOOL freeInterface(WINUSB_INTERFACE_HANDLE usb) override;
    BOOL queryInterfaceSettings(WINUSB_INTERFACE_HANDLE usb, UCHAR alternate, USB_INTERFACE_DESCRIPTOR& descriptor) override;
    BOOL getDescriptor(
        WINUSB_INTERFACE_HANDLE usb, UCHAR type, UCHAR index, USHORT language, std::span<UCHAR> buffer, ULONG& transferred) override;
    BOOL setPipeTimeout(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, ULONG milliseconds) override;
    BOOL controlTransfer(WINUSB_INTERFACE_HANDLE usb, WINUSB_SETUP_PACKET setup, std::span<UCHAR> buffer, ULONG& transferred) override;
    BOOL writePipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, std::span<UCHAR> buffer, OVERLAPPED& overlapped) override;
    BOOL readPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, std::span<UCHAR> buffer, OVERLAPPED& overlapped) override;
    BOOL overlappedResult(WINUSB_INTERFACE_HANDLE usb, OVERLAPPED& overlapped, ULONG& transferred, BOOL wait) override;
    BOOL abortPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe) override;

private:
    struct Pending {
        FakeUsbDevice* device {};
        UCHAR pipe {};
        std::span<UCHAR> buffer;
        bool in {};
        ScriptedTransfer script;
        bool aborted {};
    };

    BOOL fail(DWORD error);
    FakeUsbDevice* deviceOfPath(wchar_t const* path);
    std::optional<std::vector<wchar_t>> interfacesOf(GUID const& interfaceClass, wchar_t const* instanceId) const;
    FakeUsbDevice* deviceOfUsb(WINUSB_INTERFACE_HANDLE usb);
    BOOL startTransfer(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, std::span<UCHAR> buffer, OVERLAPPED& overlapped, bool in);
    ULONG finish(Pending& pending, ULONG limit);

    DWORD m_lastError {};
    int m_openFiles {};
    int m_openUsb {};
    int m_openEvents {};
    std::uintptr_t m_nextHandle { 0x1000 };
    std::map<HANDLE, FakeUsbDevice*> m_files;
    std::map<WINUSB_INTERFACE_HANDLE, FakeUsbDevice*> m_usb;
    std::map<OVERLAPPED*, Pending> m_pending;
};

// Descriptor bytes for the fixtures.
ByteVector printerDeviceDescriptor(std::uint16_t vendorId, std::uint16_t productId, std::uint8_t deviceClass = 0);
// A configuration with one printer interface (bulk OUT 0x01, bulk IN 0x82), or the given descriptors after the header.
ByteVector printerConfigDescriptor();
ByteVector configDescriptorOf(ByteVector const& body);
// A string descriptor: the language list (LANGIDs) or UTF-16 text of ASCII.
ByteVector languagesDescriptor(std::vector<std::uint16_t> const& languages);
ByteVector stringDescriptor(std::string const& ascii);

}
