// Serial ports on the Win32 comm API, ports found through SetupAPI. The same
// contract as the libserialport wrapper: 9600 8N1 without flow control, a
// progress bound on each write, errors with the system's own text.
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

DeviceError lastError()
{
    return DeviceError::io(systemErrorText(GetLastError()));
}

HANDLE handleOf(sp_port* port)
{
    return reinterpret_cast<HANDLE>(port);
}

}

SerialPort::SerialPort(sp_port* port)
    : m_port(port)
{
}

SerialPort::SerialPort(SerialPort&& other) noexcept
    : m_port(std::exchange(other.m_port, nullptr))
{
}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept
{
    if (this != &other) {
        close();
        m_port = std::exchange(other.m_port, nullptr);
    }
    return *this;
}

SerialPort::~SerialPort()
{
    close();
}

void SerialPort::close()
{
    // The handle is kept in the pointer the header declares for the
    // libserialport build; on Windows it is never dereferenced.
    if (!m_port)
        return;
    CloseHandle(handleOf(m_port));
    m_port = nullptr;
}

std::expected<SerialPort, DeviceError> SerialPort::open(std::string const& portName)
{
    // "COM3" names a DOS device; the \\.\ form also reaches COM10 and beyond.
    std::wstring const path = L"\\\\.\\" + toWide(portName);
    HANDLE const handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD const error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return std::unexpected(DeviceError::io("serial port not found: " + portName));
        return std::unexpected(DeviceError::io(systemErrorText(error)));
    }
    SerialPort port(reinterpret_cast<sp_port*>(handle));

    DCB settings {};
    settings.DCBlength = sizeof settings;
    if (!GetCommState(handle, &settings))
        return std::unexpected(lastError());
    settings.BaudRate = CBR_9600;
    settings.ByteSize = 8;
    settings.Parity = NOPARITY;
    settings.StopBits = ONESTOPBIT;
    settings.fBinary = TRUE;
    settings.fParity = FALSE;
    settings.fOutxCtsFlow = FALSE;
    settings.fOutxDsrFlow = FALSE;
    settings.fDtrControl = DTR_CONTROL_ENABLE;
    settings.fDsrSensitivity = FALSE;
    settings.fOutX = FALSE;
    settings.fInX = FALSE;
    settings.fRtsControl = RTS_CONTROL_ENABLE;
    settings.fAbortOnError = FALSE;
    if (!SetCommState(handle, &settings))
        return std::unexpected(lastError());
    return port;
}

std::expected<void, DeviceError> SerialPort::writeAll(Bytes bytes, std::chrono::milliseconds progressTimeout)
{
    HANDLE const handle = handleOf(m_port);
    // The total time-out bounds each WriteFile call, which is one chunk: the
    // limit is on a stalled port, not on the length of the ticket.
    COMMTIMEOUTS timeouts {};
    timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(progressTimeout.count(), 1));
    if (!SetCommTimeouts(handle, &timeouts))
        return std::unexpected(lastError());
    std::size_t written = 0;
    while (written < bytes.size()) {
        // A chunk small enough to pass at 9600 baud within the bound.
        auto const chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 512));
        DWORD done = 0;
        if (!WriteFile(handle, bytes.data() + written, chunk, &done, nullptr))
            return std::unexpected(lastError());
        if (done == 0)
            return std::unexpected(DeviceError::io("timed out writing to the serial port"));
        written += done;
    }
    return {};
}

std::expected<std::size_t, DeviceError> SerialPort::readSome(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout)
{
    HANDLE const handle = handleOf(m_port);
    // Returns as soon as a byte is there, or after the time-out with none.
    COMMTIMEOUTS timeouts {};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
    if (!SetCommTimeouts(handle, &timeouts))
        return std::unexpected(lastError());
    DWORD done = 0;
    if (!ReadFile(handle, buffer.data(), static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD)), &done, nullptr))
        return std::unexpected(lastError());
    return static_cast<std::size_t>(done);
}

std::expected<void, DeviceError> SerialPort::drain()
{
    if (!FlushFileBuffers(handleOf(m_port)))
        return std::unexpected(lastError());
    return {};
}

namespace {

bool startsWithIgnoringCase(std::wstring_view text, std::wstring_view prefix)
{
    return text.size() >= prefix.size() && _wcsnicmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::optional<std::uint16_t> fourHexDigits(std::wstring_view text)
{
    if (text.size() < 4)
        return std::nullopt;
    std::uint16_t value = 0;
    for (wchar_t c : text.substr(0, 4)) {
        int digit = c >= L'0' && c <= L'9' ? c - L'0'
            : c >= L'a' && c <= L'f'       ? c - L'a' + 10
            : c >= L'A' && c <= L'F'       ? c - L'A' + 10
                                           : -1;
        if (digit < 0)
            return std::nullopt;
        value = static_cast<std::uint16_t>(value * 16 + digit);
    }
    // Exactly four digits: what follows starts the next field.
    if (text.size() > 4 && text[4] != L'&' && text[4] != L'\\' && text[4] != L'+')
        return std::nullopt;
    return value;
}

// "VID_vvvv&PID_pppp" at the start of `text`.
std::optional<UsbPortIds> vendorAndProduct(std::wstring_view text)
{
    if (!startsWithIgnoringCase(text, L"VID_"))
        return std::nullopt;
    auto const vendor = fourHexDigits(text.substr(4));
    if (!vendor || !startsWithIgnoringCase(text.substr(8), L"&PID_"))
        return std::nullopt;
    auto const product = fourHexDigits(text.substr(13));
    if (!product)
        return std::nullopt;
    return UsbPortIds { *vendor, *product };
}

std::vector<std::wstring> multiString(wchar_t const* text, std::size_t length)
{
    std::vector<std::wstring> strings;
    for (std::size_t start = 0; start < length && text[start];) {
        std::size_t end = start;
        while (end < length && text[end])
            ++end;
        strings.emplace_back(text + start, end - start);
        start = end + 1;
    }
    return strings;
}

// Appends the present devices of one setup class that have a PortName.
bool listSetupClass(GUID const& setupClass, std::vector<WindowsSerialPort>& ports)
{
    HDEVINFO const devices = SetupDiGetClassDevsW(&setupClass, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE)
        return false;
    SP_DEVINFO_DATA device {};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(devices, i, &device); ++i) {
        HKEY const key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        wchar_t name[64] = {};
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
        if (SetupDiGetDeviceRegistryPropertyW(
                devices, &device, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(ids), sizeof ids - 2 * sizeof(wchar_t), &idsSize)) {
            auto const list = multiString(ids, idsSize / sizeof(wchar_t));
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
        DWORD nameLength = 256;
        DWORD dataSize = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        LONG const result = RegEnumValueW(key, i, valueName, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataSize);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        if (result != ERROR_SUCCESS || type != REG_SZ || !data[0])
            continue;
        std::string name = toUtf8(data);
        bool const known = std::ranges::any_of(
            ports, [&](WindowsSerialPort const& port) { return _stricmp(port.portName.c_str(), name.c_str()) == 0; });
        if (!known)
            ports.push_back({ std::move(name), std::nullopt });
    }
    RegCloseKey(key);
    return true;
}

}

std::optional<UsbPortIds> usbIdsFromHardwareIds(std::span<std::wstring const> hardwareIds)
{
    for (std::wstring_view id : hardwareIds) {
        if (startsWithIgnoringCase(id, L"USB\\")) {
            if (auto ids = vendorAndProduct(id.substr(4)))
                return ids;
        } else if (startsWithIgnoringCase(id, L"FTDIBUS\\")) {
            // FTDIBUS\COMPORT&VID_0403&PID_6001
            auto const at = id.find(L"&VID_");
            if (at != std::wstring_view::npos) {
                if (auto ids = vendorAndProduct(id.substr(at + 1)))
                    return ids;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> chooseSerialPort(std::span<WindowsSerialPort const> ports, std::uint16_t vendorId, std::uint16_t productId)
{
    for (auto const& port : ports)
        if (port.usb && *port.usb == UsbPortIds { vendorId, productId })
            return port.portName;
    return std::nullopt;
}

std::optional<std::vector<WindowsSerialPort>> listWindowsSerialPorts()
{
    std::vector<WindowsSerialPort> ports;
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
