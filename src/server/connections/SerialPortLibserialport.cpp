#include "SerialPort.h"

#include <libserialport.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

namespace pexolin {

namespace {

// The library only describes SP_ERR_FAIL (with the operating system's text);
// its other codes carry no message of their own, so they get ours.
DeviceError errorFrom(sp_return code)
{
    switch (code) {
    case SP_ERR_FAIL: {
        char* description = sp_last_error_message();
        std::string text = description ? description : "";
        sp_free_error_message(description);
        // Windows system messages end in CR LF; the text is shown after a prefix.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        return DeviceError::io(text.empty() ? "serial port operation failed" : std::move(text));
    }
    case SP_ERR_ARG:
        return DeviceError::io("invalid argument to the serial port");
    case SP_ERR_MEM:
        return DeviceError::io("out of memory");
    case SP_ERR_SUPP:
        return DeviceError::io("operation not supported by the serial port");
    case SP_OK:
        break;
    }
    return DeviceError::io("serial port operation failed");
}

struct PortListDeleter {
    void operator()(sp_port** list) const { sp_free_port_list(list); }
};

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
    if (!m_port)
        return;
    sp_close(m_port);
    sp_free_port(m_port);
    m_port = nullptr;
}

std::expected<SerialPort, DeviceError> SerialPort::open(std::string const& portName)
{
    sp_port* found = nullptr;
    if (auto const result = sp_get_port_by_name(portName.c_str(), &found); result != SP_OK) {
        // SP_ERR_ARG here means the name does not denote a serial port.
        if (result == SP_ERR_ARG)
            return std::unexpected(DeviceError::io("serial port not found: " + portName));
        return std::unexpected(errorFrom(result));
    }
    // Owned before sp_open succeeds so that every failure below frees it;
    // sp_close on a port that never opened only reports an error.
    std::unique_ptr<sp_port, decltype(&sp_free_port)> pending(found, &sp_free_port);
    if (auto const result = sp_open(found, SP_MODE_READ_WRITE); result != SP_OK)
        return std::unexpected(errorFrom(result));
    SerialPort port(pending.release());

    for (auto const result : {
             sp_set_baudrate(port.m_port, 9600),
             sp_set_bits(port.m_port, 8),
             sp_set_parity(port.m_port, SP_PARITY_NONE),
             sp_set_stopbits(port.m_port, 1),
             sp_set_flowcontrol(port.m_port, SP_FLOWCONTROL_NONE),
         }) {
        if (result != SP_OK)
            return std::unexpected(errorFrom(result));
    }
    return port;
}

std::expected<void, DeviceError> SerialPort::writeAll(Bytes bytes, std::chrono::milliseconds progressTimeout)
{
    // A zero time-out means "wait forever" to the library.
    auto const timeoutMs = static_cast<unsigned>(std::max<std::chrono::milliseconds::rep>(progressTimeout.count(), 1));
    std::size_t written = 0;
    while (written < bytes.size()) {
        auto const chunk = std::min<std::size_t>(bytes.size() - written, INT_MAX);
        auto const result = sp_blocking_write(m_port, bytes.data() + written, chunk, timeoutMs);
        if (result < 0)
            return std::unexpected(errorFrom(result));
        if (result == 0)
            return std::unexpected(DeviceError::io("timed out writing to the serial port"));
        written += static_cast<std::size_t>(result);
    }
    return {};
}

std::expected<std::size_t, DeviceError> SerialPort::readSome(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout)
{
    // A zero time-out means "wait forever" to the library.
    auto const timeoutMs = static_cast<unsigned>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
    auto const result = sp_blocking_read_next(m_port, buffer.data(), buffer.size(), timeoutMs);
    if (result < 0)
        return std::unexpected(errorFrom(result));
    return static_cast<std::size_t>(result);
}

std::expected<void, DeviceError> SerialPort::drain()
{
    if (auto const result = sp_drain(m_port); result != SP_OK)
        return std::unexpected(errorFrom(result));
    return {};
}

std::optional<std::string> findSerialPort(std::uint16_t vendorId, std::uint16_t productId)
{
    sp_port** list = nullptr;
    if (sp_list_ports(&list) != SP_OK || !list)
        return std::nullopt;
    std::unique_ptr<sp_port*, PortListDeleter> const owned(list);

    for (auto** entry = list; *entry; ++entry) {
        if (sp_get_port_transport(*entry) != SP_TRANSPORT_USB)
            continue;
        int vid = -1;
        int pid = -1;
        if (sp_get_port_usb_vid_pid(*entry, &vid, &pid) != SP_OK)
            continue;
        if (vid == vendorId && pid == productId)
            return std::string(sp_get_port_name(*entry));
    }
    return std::nullopt;
}

}
