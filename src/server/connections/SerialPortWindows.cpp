// Serial ports on the Win32 comm API, ports found through SetupAPI and the
// SERIALCOMM map: the calls only, errors with the system's own text. What a
// port does with them (settings, progress bound, chunks) is SerialPort.cpp's.
#include "SerialPort.h"

#include "SerialPortWindows.h"
#include "WindowsText.h"

#include <windows.h>

#include <initguid.h>

#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace pexolin {

namespace {

// Must be called straight after the failing call, because a later system call on this thread may
// overwrite the error code.
DeviceError lastError()
{
    return DeviceError::io(systemErrorText(GetLastError()));
}

// Keeps the value within 1 and MAXDWORD - 1. A zero constant would remove the limit on a write,
// and the combination readSome uses needs a constant below MAXDWORD.
DWORD milliseconds(std::chrono::milliseconds timeout)
{
    return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, MAXDWORD - 1));
}

// Owns the handle until destruction. Time-outs are a property of the port rather than arguments of
// ReadFile and WriteFile, so writeSome and readSome each install their own before the transfer and
// rely on nothing an earlier call left behind.
class CommLine final : public SerialLine {
public:
    explicit CommLine(HANDLE handle)
        : m_handle(handle)
    {
    }
    ~CommLine() override { CloseHandle(m_handle); }
    // A copy would close the same handle a second time.
    CommLine(CommLine const&) = delete;
    CommLine& operator=(CommLine const&) = delete;

    std::expected<void, DeviceError> configure(SerialSettings const& wanted) override
    {
        DCB settings {};
        settings.DCBlength = sizeof settings;
        // Starts from the port's present state, so that the DCB fields not assigned below keep
        // their values instead of becoming zero.
        if (!GetCommState(m_handle, &settings))
            return std::unexpected(lastError());
        settings.BaudRate = wanted.baudRate;
        settings.ByteSize = wanted.dataBits;
        settings.Parity = NOPARITY;
        // Only 2 selects two stop bits; every other count falls back to one.
        settings.StopBits = wanted.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
        settings.fBinary = TRUE;
        settings.fParity = FALSE;
        settings.fOutxCtsFlow = FALSE;
        settings.fOutxDsrFlow = FALSE;
        // DTR and RTS are simply held on while the port is open, not used as handshake lines.
        settings.fDtrControl = DTR_CONTROL_ENABLE;
        settings.fDsrSensitivity = FALSE;
        settings.fOutX = FALSE;
        settings.fInX = FALSE;
        settings.fRtsControl = RTS_CONTROL_ENABLE;
        // With TRUE, a line error would make further reads and writes fail until ClearCommError is
        // called, which this class does not do.
        settings.fAbortOnError = FALSE;
        if (!SetCommState(m_handle, &settings))
            return std::unexpected(lastError());
        return {};
    }

    std::expected<std::size_t, DeviceError> writeSome(Bytes bytes, std::chrono::milliseconds timeout) override
    {
        // The total time-out bounds each WriteFile call.
        COMMTIMEOUTS timeouts {};
        // The per-byte multiplier stays zero, so the limit is this constant whatever the length of
        // the chunk.
        timeouts.WriteTotalTimeoutConstant = milliseconds(timeout);
        if (!SetCommTimeouts(m_handle, &timeouts))
            return std::unexpected(lastError());
        DWORD done = 0;
        // A time-out is no failure here: WriteFile succeeds and done holds what went, possibly
        // zero, which SerialPort::writeAll turns into its stall error. A full 512 bytes at 9600
        // baud, ten bits on the wire for each, take about 533 ms and so fit the default limit of
        // 1000 ms.
        if (!WriteFile(m_handle, bytes.data(), static_cast<DWORD>(std::min<std::size_t>(bytes.size(), largestWrite())), &done, nullptr))
            return std::unexpected(lastError());
        return static_cast<std::size_t>(done);
    }

    // The time-out bounds a whole WriteFile: a call small enough to pass at
    // 9600 baud within it.
    std::size_t largestWrite() const override { return 512; }

    std::expected<std::size_t, DeviceError> readSome(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override
    {
        // Returns as soon as a byte is there, or after the time-out with none.
        COMMTIMEOUTS timeouts {};
        // MAXDWORD in both the interval and the multiplier, with a smaller constant, is a special
        // case of the comm API: input already buffered is returned at once, otherwise the call
        // waits up to the constant for a byte. It does not wait for the buffer to fill.
        timeouts.ReadIntervalTimeout = MAXDWORD;
        timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
        timeouts.ReadTotalTimeoutConstant = milliseconds(timeout);
        if (!SetCommTimeouts(m_handle, &timeouts))
            return std::unexpected(lastError());
        DWORD done = 0;
        if (!ReadFile(m_handle, buffer.data(), static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD)), &done, nullptr))
            return std::unexpected(lastError());
        return static_cast<std::size_t>(done);
    }

    std::expected<void, DeviceError> drain() override
    {
        if (!FlushFileBuffers(m_handle))
            return std::unexpected(lastError());
        return {};
    }

private:
    HANDLE m_handle;
};

}

std::expected<std::unique_ptr<SerialLine>, DeviceError> SerialLine::open(std::string const& portName)
{
    // "COM3" names a DOS device; the \\.\ form also reaches COM10 and beyond.
    std::wstring const path = L"\\\\.\\" + toWide(portName);
    // Serial ports cannot be shared, hence the share mode of 0, so a second open fails while this
    // handle lives. Without the overlapped flag, reads and writes block, which is why they can
    // pass no OVERLAPPED structure.
    HANDLE const handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Saved at once, since the code is needed again after the comparison and building the
        // message.
        DWORD const error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return std::unexpected(DeviceError::io("serial port not found: " + portName));
        return std::unexpected(DeviceError::io(systemErrorText(error)));
    }
    return std::make_unique<CommLine>(handle);
}

namespace {

bool startsWithIgnoringCase(std::wstring_view text, std::wstring_view prefix)
{
    return text.size() >= prefix.size() && _wcsnicmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Appends the present devices of one setup class that have a PortName.
bool listSetupClass(GUID const& setupClass, std::vector<WindowsSerialPort>& ports)
{
    // The result tells only whether the class could be listed: a class without devices still
    // returns true and adds nothing.
    HDEVINFO const devices = SetupDiGetClassDevsW(&setupClass, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE)
        return false;
    SP_DEVINFO_DATA device {};
    // SetupAPI rejects the structure unless its size is filled in first.
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(devices, i, &device); ++i) {
        HKEY const key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        wchar_t name[64] = {};
        // Holds back one character of the zeroed array, 126 of its 128 bytes, so the name ends in
        // a zero even if the registry value was stored without one. A longer value makes the query
        // fail and the device is skipped.
        DWORD size = sizeof name - sizeof(wchar_t);
        DWORD type = 0;
        bool const named = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) == ERROR_SUCCESS
            && type == REG_SZ;
        RegCloseKey(key);
        // Modems without a COM name (and parallel ports, LPTn) are not serial ports to print to.
        if (!named || !startsWithIgnoringCase(name, L"COM"))
            continue;
        WindowsSerialPort port { toUtf8(name), std::nullopt };
        wchar_t ids[1024] = {};
        DWORD idsSize = 0;
        // Two characters are held back because a multi-string ends in two zeros. If the query
        // fails, the port is still listed, only without USB identifiers, so chooseSerialPort
        // cannot pick it.
        if (SetupDiGetDeviceRegistryPropertyW(
                devices, &device, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(ids), sizeof ids - 2 * sizeof(wchar_t), &idsSize)) {
            auto const list = splitMultiString(
                std::span<wchar_t const>(ids, std::min<std::size_t>(idsSize / sizeof(wchar_t), std::size(ids))));
            port.usb = usbIdsFromHardwareIds(list);
        }
        ports.push_back(std::move(port));
    }
    SetupDiDestroyDeviceInfoList(devices);
    return true;
}

bool listSerialCommMap(std::vector<WindowsSerialPort>& ports)
{
    HKEY key {};
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    for (DWORD i = 0;; ++i) {
        wchar_t valueName[256];
        wchar_t data[64] = {};
        // Both sizes are overwritten by each call, so they are set afresh for every value. The
        // name length counts characters, the data size bytes.
        DWORD nameLength = 256;
        DWORD dataSize = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        LONG const result = RegEnumValueW(key, i, valueName, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataSize);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        if (result != ERROR_SUCCESS || type != REG_SZ || !data[0])
            continue;
        std::string name = toUtf8(data);
        // Compared without regard to case, so a port SetupAPI has already listed is not added
        // again as a second entry without identifiers.
        bool const known = std::ranges::any_of(
            ports, [&](WindowsSerialPort const& port) { return _stricmp(port.portName.c_str(), name.c_str()) == 0; });
        if (!known)
            ports.push_back({ std::move(name), std::nullopt });
    }
    RegCloseKey(key);
    return true;
}

}

std::optional<std::string> chooseSerialPort(std::span<WindowsSerialPort const> ports, std::uint16_t vendorId, std::uint16_t productId)
{
    // A port without identifiers never matches. The name is copied out, so it outlives the list
    // that findSerialPort holds.
    for (auto const& port : ports)
        if (port.usb && *port.usb == UsbIds { vendorId, productId })
            return port.portName;
    return std::nullopt;
}

std::optional<std::vector<WindowsSerialPort>> listWindowsSerialPorts()
{
    std::vector<WindowsSerialPort> ports;
    // The map comes last because it adds only names not yet in the list, leaving entries with
    // identifiers in place. Results are stored before being tested, so one failing source does not
    // keep the others from being read. Sources that can be read but name no port give an empty
    // list, not nullopt.
    bool const ported = listSetupClass(GUID_DEVCLASS_PORTS, ports);
    bool const modems = listSetupClass(GUID_DEVCLASS_MODEM, ports);
    bool const mapped = listSerialCommMap(ports);
    if (!ported && !modems && !mapped)
        return std::nullopt;
    return ports;
}

std::optional<std::string> findSerialPort(std::uint16_t vendorId, std::uint16_t productId)
{
    auto const ports = listWindowsSerialPorts();
    if (!ports)
        return std::nullopt;
    return chooseSerialPort(*ports, vendorId, productId);
}

}
