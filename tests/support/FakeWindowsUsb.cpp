/*
 * Plays the Windows configuration manager and WinUSB in memory, driven by the test's list of
 * devices. Enumeration calls turn that list into IDs, node numbers, properties and interface
 * paths; a path opens a file handle, which in turn yields a WinUSB handle. Starting a transfer
 * takes the device's next script and files it under the address of its OVERLAPPED; waiting,
 * aborting and fetching the result all look it up there, and bytes move only when the result is
 * fetched. Failed WinUSB-style calls leave their code in m_lastError, and counters of open handles
 * let a test check that everything was closed.
 */
#include "FakeWindowsUsb.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace pexolin::test {

namespace {

// Splits node numbers into two ranges: devices are 1, 2, 3 and so on, functions start at 1000.
// Node 2001 is function 1 of device 2, as 2001 / 1000 = 2 and 2001 % 1000 = 1. This needs fewer
// than 1000 devices, and at most 1000 functions on each.
constexpr DEVINST childBase = 1000;

// A CM list (or a REG_MULTI_SZ) of these strings.
std::vector<wchar_t> multiString(std::vector<std::wstring> const& strings)
{
    std::vector<wchar_t> list;
    for (auto const& s : strings) {
        list.insert(list.end(), s.begin(), s.end());
        list.push_back(L'\0');
    }
    // The extra null ends the list: "AB" and "C" take 3 + 2 + 1 = 6 characters. Without strings it
    // is the whole list, so a size is at least 1.
    list.push_back(L'\0');
    return list;
}

// Copies the whole list or nothing; a larger buffer keeps its old content behind the list.
CONFIGRET copyList(std::vector<wchar_t> const& list, std::span<wchar_t> buffer)
{
    if (buffer.size() < list.size())
        return CR_BUFFER_SMALL;
    std::copy(list.begin(), list.end(), buffer.begin());
    return CR_SUCCESS;
}

}

// Lets a call record its error and return in one statement. Successful calls do not reset
// m_lastError, so it means something only after a failure.
BOOL FakeWindowsUsb::fail(DWORD error)
{
    m_lastError = error;
    return FALSE;
}

// Reports the size in characters, final null included. It has to gather the same IDs as
// usbDeviceIdList, or a buffer of this size would not fit the list.
CONFIGRET FakeWindowsUsb::usbDeviceIdListSize(ULONG& size)
{
    if (listResult != CR_SUCCESS)
        return listResult;
    std::vector<std::wstring> ids;
    for (auto const& device : devices) {
        ids.push_back(device.instanceId);
        for (auto const& function : device.functions)
            ids.push_back(function.instanceId);
    }
    size = static_cast<ULONG>(multiString(ids).size());
    return CR_SUCCESS;
}

CONFIGRET FakeWindowsUsb::usbDeviceIdList(std::span<wchar_t> buffer)
{
    // Simulates a list that grew after its size was read: with listGrowths at 2, two calls fail
    // and the third succeeds, so the caller has to ask for the size again and retry.
    if (listGrowths > 0) {
        --listGrowths;
        return CR_BUFFER_SMALL;
    }
    // The configuration manager lists the functions of a composite device after it.
    std::vector<std::wstring> ids;
    for (auto const& device : devices) {
        ids.push_back(device.instanceId);
        for (auto const& function : device.functions)
            ids.push_back(function.instanceId);
    }
    return copyList(multiString(ids), buffer);
}

// The interfaces of class `interfaceClass` that the device or function with this ID offers.
std::optional<std::vector<wchar_t>> FakeWindowsUsb::interfacesOf(GUID const& interfaceClass, wchar_t const* instanceId) const
{
    constexpr GUID usbDevice { 0xA5DCBF10, 0x6530, 0x11D2, { 0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED } };
    // Tells two cases apart: a known ID without a matching interface gives this empty list, while
    // an unknown ID gives nullopt, which the callers turn into CR_NO_SUCH_DEVNODE.
    std::vector<wchar_t> const none { L'\0' };
    for (auto const& device : devices) {
        if (device.instanceId == instanceId)
            return IsEqualGUID(interfaceClass, usbDevice) && !device.path.empty() ? multiString({ device.path }) : none;
        for (auto const& function : device.functions)
            if (function.instanceId == instanceId)
                return IsEqualGUID(interfaceClass, function.interfaceClass) && !function.path.empty() ? multiString({ function.path }) : none;
    }
    return std::nullopt;
}

// A known node that offers nothing still succeeds, with size 1 for the closing null.
CONFIGRET FakeWindowsUsb::interfaceListSize(GUID const& interfaceClass, wchar_t const* instanceId, ULONG& size)
{
    auto const list = interfacesOf(interfaceClass, instanceId);
    if (!list)
        return CR_NO_SUCH_DEVNODE;
    size = static_cast<ULONG>(list->size());
    return CR_SUCCESS;
}

CONFIGRET FakeWindowsUsb::interfaceList(GUID const& interfaceClass, wchar_t const* instanceId, std::span<wchar_t> buffer)
{
    auto const list = interfacesOf(interfaceClass, instanceId);
    if (!list)
        return CR_NO_SUCH_DEVNODE;
    return copyList(*list, buffer);
}

// Finds whole devices only; functions are reached through firstChild and nextSibling. Numbering
// starts at 1, which leaves 0 free to mean no node.
CONFIGRET FakeWindowsUsb::locateNode(wchar_t const* instanceId, DEVINST& node)
{
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].instanceId == instanceId) {
            node = static_cast<DEVINST>(i + 1);
            return CR_SUCCESS;
        }
    }
    return CR_NO_SUCH_DEVNODE;
}

// Children are numbered childBase * (parent) + function index.
CONFIGRET FakeWindowsUsb::firstChild(DEVINST parent, DEVINST& child)
{
    if (parent == 0 || parent > devices.size() || devices[parent - 1].functions.empty())
        return CR_NO_SUCH_DEVNODE;
    // Function 0 of the parent: device 2 gives 2000.
    child = childBase * parent;
    return CR_SUCCESS;
}

CONFIGRET FakeWindowsUsb::nextSibling(DEVINST node, DEVINST& sibling)
{
    DEVINST const parent = node / childBase;
    // Stops after the last function: with two functions, 2000 leads to 2001, and there 1 + 1 >= 2
    // ends the walk. A device's own number divides to parent 0 and is refused as well.
    if (parent == 0 || parent > devices.size() || node % childBase + 1 >= devices[parent - 1].functions.size())
        return CR_NO_SUCH_DEVNODE;
    sibling = node + 1;
    return CR_SUCCESS;
}

// Answers for function nodes only, since a device's number gives parent 0.
CONFIGRET FakeWindowsUsb::nodeId(DEVINST node, std::span<wchar_t> buffer)
{
    DEVINST const parent = node / childBase;
    if (parent == 0 || parent > devices.size())
        return CR_NO_SUCH_DEVNODE;
    auto const& id = devices[parent - 1].functions.at(node % childBase).instanceId;
    // An ID as long as the buffer is refused too, because the closing null needs one more
    // character.
    if (buffer.size() <= id.size())
        return CR_BUFFER_SMALL;
    std::copy(id.begin(), id.end(), buffer.begin());
    buffer[id.size()] = L'\0';
    return CR_SUCCESS;
}

CONFIGRET FakeWindowsUsb::nodeProperty(DEVINST node, ULONG property, std::span<BYTE> buffer, ULONG& size)
{
    std::vector<wchar_t> value;
    // From childBase upwards a node is a function; below it is a device. Only devices have a
    // location.
    if (node >= childBase) {
        DEVINST const parent = node / childBase;
        if (parent > devices.size())
            return CR_NO_SUCH_DEVNODE;
        auto const& function = devices[parent - 1].functions.at(node % childBase);
        // Compatible IDs are answered even when there are none, as an empty list, whereas an empty
        // service counts as a missing value.
        if (property == CM_DRP_COMPATIBLEIDS)
            value = multiString(function.compatibleIds);
        else if (property == CM_DRP_SERVICE && !function.service.empty())
            value = multiString({ function.service });
        else
            return CR_NO_SUCH_VALUE;
    } else {
        if (node == 0 || node > devices.size())
            return CR_NO_SUCH_DEVNODE;
        auto const& device = devices[node - 1];
        if (property == CM_DRP_COMPATIBLEIDS)
            value = multiString(device.compatibleIds);
        else if (property == CM_DRP_SERVICE && !device.service.empty())
            value = multiString({ device.service });
        else if (property == CM_DRP_LOCATION_INFORMATION && !device.location.empty())
            value = multiString({ device.location });
        else
            return CR_NO_SUCH_VALUE;
    }
    // Sizes are in bytes here, not characters. A too-small buffer still learns the size it needs,
    // so a caller can ask twice; a service name of 6 characters needs 8 with its two nulls, times
    // sizeof(wchar_t).
    ULONG const needed = static_cast<ULONG>(value.size() * sizeof(wchar_t));
    if (buffer.size() < needed) {
        size = needed;
        return CR_BUFFER_SMALL;
    }
    std::memcpy(buffer.data(), value.data(), needed);
    size = needed;
    return CR_SUCCESS;
}

// Returns the error code directly, as registry functions do, and leaves m_lastError alone. Only
// functions have this value, and only under the one name checked below.
LONG FakeWindowsUsb::nodeKeyValue(DEVINST node, wchar_t const* name, std::span<BYTE> buffer, DWORD& size)
{
    DEVINST const parent = node / childBase;
    if (parent == 0 || parent > devices.size() || std::wstring_view(name) != L"DeviceInterfaceGUIDs")
        return ERROR_FILE_NOT_FOUND;
    auto const& guids = devices[parent - 1].functions.at(node % childBase).interfaceGuids;
    if (guids.empty())
        return ERROR_FILE_NOT_FOUND;
    auto const value = multiString(guids);
    DWORD const needed = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    // On entry size is the caller's capacity in bytes, on return the size of the value. Both it
    // and the real buffer must be large enough before anything is copied.
    if (size < needed || buffer.size() < needed) {
        size = needed;
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer.data(), value.data(), needed);
    size = needed;
    return ERROR_SUCCESS;
}

// A function's WinUSB interface opens the whole device, as on Windows.
FakeUsbDevice* FakeWindowsUsb::deviceOfPath(wchar_t const* path)
{
    for (auto& device : devices) {
        // An empty path means the device offers no interface, so it must not match even an empty
        // request. The pointer returned refers into devices and is kept with the open handles, so
        // the elements must stay in place while any are open.
        if (!device.path.empty() && device.path == path)
            return &device;
        for (auto const& function : device.functions)
            if (!function.path.empty() && function.path == path)
                return &device;
    }
    return nullptr;
}

// Gives null for a handle that was not handed out by initialize or was already freed.
FakeUsbDevice* FakeWindowsUsb::deviceOfUsb(WINUSB_INTERFACE_HANDLE usb)
{
    auto found = m_usb.find(usb);
    return found == m_usb.end() ? nullptr : found->second;
}

HANDLE FakeWindowsUsb::openDevice(wchar_t const* path)
{
    auto* device = deviceOfPath(path);
    if (!device) {
        m_lastError = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    // A scripted open error comes before the counters, so opens counts successful opens only.
    if (device->openError) {
        m_lastError = device->openError;
        return INVALID_HANDLE_VALUE;
    }
    ++device->opens;
    ++m_openFiles;
    // Files, events and WinUSB interfaces draw from one counter, so no two handles share a value.
    auto const handle = reinterpret_cast<HANDLE>(m_nextHandle++);
    m_files[handle] = device;
    return handle;
}

// A handle that is not an open file is taken for an event. When each handle is closed exactly
// once, both counters end at 0.
void FakeWindowsUsb::closeHandle(HANDLE handle)
{
    if (m_files.erase(handle))
        --m_openFiles;
    else
        --m_openEvents;
}

// An event is just a number without a signalled state; waitForEvent decides from the script of the
// transfer that uses it.
HANDLE FakeWindowsUsb::createEvent()
{
    ++m_openEvents;
    return reinterpret_cast<HANDLE>(m_nextHandle++);
}

// The WinUSB handle refers to the device, not to the file, so closing the file does not end it;
// only freeInterface does.
BOOL FakeWindowsUsb::initialize(HANDLE file, WINUSB_INTERFACE_HANDLE& usb)
{
    auto found = m_files.find(file);
    if (found == m_files.end())
        return fail(ERROR_INVALID_HANDLE);
    if (found->second->initializeError)
        return fail(found->second->initializeError);
    ++m_openUsb;
    usb = reinterpret_cast<WINUSB_INTERFACE_HANDLE>(m_nextHandle++);
    m_usb[usb] = found->second;
    return TRUE;
}

BOOL FakeWindowsUsb::freeInterface(WINUSB_INTERFACE_HANDLE usb)
{
    if (!m_usb.erase(usb))
        return fail(ERROR_INVALID_HANDLE);
    --m_openUsb;
    return TRUE;
}

BOOL FakeWindowsUsb::queryInterfaceSettings(WINUSB_INTERFACE_HANDLE usb, UCHAR alternate, USB_INTERFACE_DESCRIPTOR& descriptor)
{
    auto* device = deviceOfUsb(usb);
    if (!device)
        return fail(ERROR_INVALID_HANDLE);
    // There is only alternate setting 0; this error is how a caller stepping through the settings
    // finds the end.
    if (alternate != 0)
        return fail(ERROR_NO_MORE_ITEMS);
    // Fields not set below stay 0, among them the endpoint count, subclass and protocol.
    descriptor = {};
    descriptor.bLength = 9;
    descriptor.bDescriptorType = 4;
    descriptor.bInterfaceNumber = device->interfaceNumber;
    descriptor.bInterfaceClass = 7;
    return TRUE;
}

BOOL FakeWindowsUsb::getDescriptor(WINUSB_INTERFACE_HANDLE usb, UCHAR type, UCHAR index, USHORT, std::span<UCHAR> buffer, ULONG& transferred)
{
    auto* device = deviceOfUsb(usb);
    if (!device)
        return fail(ERROR_INVALID_HANDLE);
    ByteVector const* bytes = type == 1 ? &device->deviceDescriptor : type == 2 && index == 0 ? &device->configDescriptor : nullptr;
    if (!bytes || bytes->empty())
        return fail(ERROR_GEN_FAILURE);
    // A short buffer gets the start of the descriptor and success. A caller can thus read 9 bytes
    // of a configuration, take the total length from them and ask again for all 32.
    transferred = static_cast<ULONG>(std::min(buffer.size(), bytes->size()));
    std::copy_n(bytes->begin(), transferred, buffer.begin());
    return TRUE;
}

BOOL FakeWindowsUsb::setPipeTimeout(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, ULONG milliseconds)
{
    auto* device = deviceOfUsb(usb);
    if (!device)
        return fail(ERROR_INVALID_HANDLE);
    // Only timeouts for the control pipe are recorded; those for other pipes are accepted and
    // dropped.
    if (pipe == 0)
        device->controlTimeouts.push_back(milliseconds);
    return TRUE;
}

BOOL FakeWindowsUsb::controlTransfer(WINUSB_INTERFACE_HANDLE usb, WINUSB_SETUP_PACKET setup, std::span<UCHAR> buffer, ULONG& transferred)
{
    auto* device = deviceOfUsb(usb);
    if (!device)
        return fail(ERROR_INVALID_HANDLE);
    // Only GET_DESCRIPTOR(STRING) is answered, as a printer would.
    if (setup.RequestType != 0x80 || setup.Request != 6 || (setup.Value >> 8) != 3)
        return fail(ERROR_GEN_FAILURE);
    // The key is the whole value field, type included: string 2 is found under 0x0302. The
    // language in the request plays no part.
    auto found = device->strings.find(setup.Value);
    if (found == device->strings.end())
        return fail(ERROR_GEN_FAILURE);
    transferred = static_cast<ULONG>(std::min({ buffer.size(), found->second.size(), std::size_t(setup.Length) }));
    std::copy_n(found->second.begin(), transferred, buffer.begin());
    return TRUE;
}

// Each transfer uses up one script, in the order started and regardless of pipe or direction. Once
// the queue is empty, a default-constructed script applies.
BOOL FakeWindowsUsb::startTransfer(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, std::span<UCHAR> buffer, OVERLAPPED& overlapped, bool in)
{
    auto* device = deviceOfUsb(usb);
    if (!device)
        return fail(ERROR_INVALID_HANDLE);
    ScriptedTransfer script;
    if (!device->transfers.empty()) {
        script = device->transfers.front();
        device->transfers.pop_front();
    }
    // A refused transfer did not start: it uses up its script but is not filed, so there is no
    // result to fetch.
    if (script.kind == ScriptedTransfer::Kind::Refused)
        return fail(script.error);
    // The entry holds the OVERLAPPED's address and a view of the buffer. The caller must keep both
    // alive until overlappedResult, which is when the bytes are read or written.
    m_pending[&overlapped] = Pending { device, pipe, buffer, in, script, false };
    if (script.kind == ScriptedTransfer::Kind::AtOnce)
        return TRUE;
    // FALSE with ERROR_IO_PENDING is the normal start of an overlapped transfer, not a failure. A
    // transfer done at once returns TRUE but stays filed, so its result is fetched the same way.
    return fail(ERROR_IO_PENDING);
}

BOOL FakeWindowsUsb::writePipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, std::span<UCHAR> buffer, OVERLAPPED& overlapped)
{
    return startTransfer(usb, pipe, buffer, overlapped, false);
}

BOOL FakeWindowsUsb::readPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, std::span<UCHAR> buffer, OVERLAPPED& overlapped)
{
    return startTransfer(usb, pipe, buffer, overlapped, true);
}

// Returns without waiting and records the timeout the caller asked for, so tests can check
// timeouts without spending the time. An event that belongs to no filed transfer gives
// WAIT_FAILED.
DWORD FakeWindowsUsb::waitForEvent(HANDLE event, DWORD milliseconds)
{
    for (auto& [overlapped, pending] : m_pending) {
        if (overlapped->hEvent != event)
            continue;
        pending.device->waits.push_back(milliseconds);
        return pending.script.kind == ScriptedTransfer::Kind::Never ? WAIT_TIMEOUT : WAIT_OBJECT_0;
    }
    return WAIT_FAILED;
}

// Moves the scripted part of the transfer: into the device for OUT, into the buffer for IN.
ULONG FakeWindowsUsb::finish(Pending& pending, ULONG limit)
{
    // A negative scripted count stands for the whole buffer: with 64 bytes, -1 gives 64 and 10
    // gives 10. Larger counts are cut to the limit.
    ULONG count = pending.script.transferred < 0 ? static_cast<ULONG>(pending.buffer.size()) : static_cast<ULONG>(pending.script.transferred);
    count = std::min<ULONG>(count, limit);
    if (pending.in) {
        // An IN transfer cannot deliver more than the device has. The bytes are copied and not
        // removed, so the next IN transfer starts with the same ones.
        count = std::min<ULONG>(count, static_cast<ULONG>(pending.device->inBytes.size()));
        std::copy_n(pending.device->inBytes.begin(), count, pending.buffer.begin());
    } else {
        pending.device->written.emplace_back(pending.pipe, ByteVector(pending.buffer.begin(), pending.buffer.begin() + count));
    }
    return count;
}

BOOL FakeWindowsUsb::overlappedResult(WINUSB_INTERFACE_HANDLE usb, OVERLAPPED& overlapped, ULONG& transferred, BOOL wait)
{
    auto found = m_pending.find(&overlapped);
    if (!deviceOfUsb(usb) || found == m_pending.end())
        return fail(ERROR_INVALID_PARAMETER);
    // Copied because the map entry is erased before the transfer is finished.
    Pending pending = found->second;
    if (pending.script.kind == ScriptedTransfer::Kind::Never && !pending.aborted) {
        // Waiting here would hang the test: the code under test must abort first.
        if (wait)
            return fail(ERROR_INVALID_FUNCTION);
        return fail(ERROR_IO_INCOMPLETE);
    }
    // A result can be fetched once; asking again gives ERROR_INVALID_PARAMETER. An unfinished
    // transfer returned above and stays filed, so it can still be aborted and then fetched.
    m_pending.erase(found);
    // Bytes move even when the call then fails. A script with 10 bytes that is aborted records 10
    // bytes as written, sets transferred to 10 and returns ERROR_OPERATION_ABORTED.
    transferred = finish(pending, static_cast<ULONG>(pending.buffer.size()));
    // An abort takes precedence over an error in the script.
    if (pending.aborted)
        return fail(ERROR_OPERATION_ABORTED);
    if (pending.script.error)
        return fail(pending.script.error);
    return TRUE;
}

// Only marks the transfers filed for this device and pipe; each still needs overlappedResult to
// finish and leave the map. The call is recorded even if nothing was in flight.
BOOL FakeWindowsUsb::abortPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe)
{
    auto* device = deviceOfUsb(usb);
    if (!device)
        return fail(ERROR_INVALID_HANDLE);
    device->aborted.push_back(pipe);
    for (auto& [overlapped, pending] : m_pending)
        if (pending.device == device && pending.pipe == pipe)
            pending.aborted = true;
    return TRUE;
}

// Identifiers go in low byte first, so 0x04B8 becomes B8 04. The last four bytes name strings 1, 2
// and 3 and say there is one configuration.
ByteVector printerDeviceDescriptor(std::uint16_t vendorId, std::uint16_t productId, std::uint8_t deviceClass)
{
    return { 18, 1, 0x00, 0x02, deviceClass, 0, 0, 64, static_cast<std::uint8_t>(vendorId), static_cast<std::uint8_t>(vendorId >> 8),
        static_cast<std::uint8_t>(productId), static_cast<std::uint8_t>(productId >> 8), 0x00, 0x01, 1, 2, 3, 1 };
}

// Puts the 9-byte header in front of the body and fills in the total length. The header announces
// one interface, so the body should describe exactly one.
ByteVector configDescriptorOf(ByteVector const& body)
{
    auto const total = static_cast<std::uint16_t>(9 + body.size());
    std::uint8_t const header[] { 9, 2, static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(total >> 8), 1, 1, 0, 0xC0, 50 };
    ByteVector bytes(total);
    std::copy(std::begin(header), std::end(header), bytes.begin());
    std::copy(body.begin(), body.end(), bytes.begin() + 9);
    return bytes;
}

// The body has 9 + 7 + 7 = 23 bytes, so the total length comes to 32.
ByteVector printerConfigDescriptor()
{
    return configDescriptorOf({
        9, 4, 0, 0, 2, 7, 1, 2, 0, // interface 0: printer, bidirectional
        7, 5, 0x01, 2, 64, 0, 0,   // bulk OUT 0x01
        7, 5, 0x82, 2, 64, 0, 0,   // bulk IN 0x82
    });
}

// The length byte counts itself, the type and two bytes per language; without languages the result
// is just 02 03.
ByteVector languagesDescriptor(std::vector<std::uint16_t> const& languages)
{
    ByteVector bytes { static_cast<std::uint8_t>(2 + 2 * languages.size()), 3 };
    for (auto language : languages) {
        bytes.push_back(static_cast<std::uint8_t>(language));
        bytes.push_back(static_cast<std::uint8_t>(language >> 8));
    }
    return bytes;
}

// Widens each character to a UTF-16 unit with a zero high byte, which is right only for ASCII.
// "SN1" becomes 8 bytes: 08 03, then each letter followed by 00. At most 126 characters fit the
// length byte.
ByteVector stringDescriptor(std::string const& ascii)
{
    ByteVector bytes { static_cast<std::uint8_t>(2 + 2 * ascii.size()), 3 };
    for (char c : ascii) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(0);
    }
    return bytes;
}

}
