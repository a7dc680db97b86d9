// Serial ports on the Win32 comm API, ports found through SetupAPI. The same
// contract as the libserialport wrapper: 9600 8N1 without flow control, a
// progress bound on each write, errors with the system's own text.
#include "SerialPort.h"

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

// ntddser.h does not compile outside drivers; this is its COM port interface class.
DEFINE_GUID(comPortInterface, 0x86e0d1e0, 0x8089, 0x11d0, 0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73);

DeviceError lastError() { return DeviceError::io(systemErrorText(GetLastError())); }

HANDLE handleOf(sp_port* port) { return reinterpret_cast<HANDLE>(port); }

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

SerialPort::~SerialPort() { close(); }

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

std::optional<std::string> findSerialPort(std::uint16_t vendorId, std::uint16_t productId)
{
    HDEVINFO const devices = SetupDiGetClassDevsW(&comPortInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (devices == INVALID_HANDLE_VALUE)
        return std::nullopt;
    // USB serial adapters carry "USB\VID_xxxx&PID_yyyy…" among their hardware
    // identifiers; other ports (on-board, Bluetooth) never do.
    wchar_t wanted[32];
    std::swprintf(wanted, 32, L"USB\\VID_%04X&PID_%04X", vendorId, productId);
    std::optional<std::string> found;
    SP_DEVINFO_DATA device {};
    device.cbSize = sizeof device;
    for (DWORD i = 0; !found && SetupDiEnumDeviceInfo(devices, i, &device); ++i) {
        wchar_t ids[1024] = {};
        if (!SetupDiGetDeviceRegistryPropertyW(devices, &device, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(ids), sizeof ids - 2 * sizeof(wchar_t), nullptr))
            continue;
        bool matches = false;
        for (wchar_t const* id = ids; *id && !matches; id += wcslen(id) + 1)
            matches = _wcsnicmp(id, wanted, wcslen(wanted)) == 0;
        if (!matches)
            continue;
        HKEY const key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        wchar_t name[64] = {};
        DWORD size = sizeof name - sizeof(wchar_t);
        DWORD type = 0;
        if (RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) == ERROR_SUCCESS && type == REG_SZ)
            found = toUtf8(name);
        RegCloseKey(key);
    }
    SetupDiDestroyDeviceInfoList(devices);
    return found;
}

}
