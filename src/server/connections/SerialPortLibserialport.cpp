// Serial ports on libserialport, the one file that calls the library: every
// return code of it becomes a DeviceError here, and the port list is its own.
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

class LibserialportLine final : public SerialLine {
public:
    explicit LibserialportLine(sp_port* port)
        : m_port(port)
    {
    }
    ~LibserialportLine() override
    {
        sp_close(m_port);
        sp_free_port(m_port);
    }
    LibserialportLine(LibserialportLine const&) = delete;
    LibserialportLine& operator=(LibserialportLine const&) = delete;

    std::expected<void, DeviceError> configure(SerialSettings const& settings) override
    {
        for (auto const result : {
                 sp_set_baudrate(m_port, static_cast<int>(settings.baudRate)),
                 sp_set_bits(m_port, settings.dataBits),
                 sp_set_parity(m_port, SP_PARITY_NONE),
                 sp_set_stopbits(m_port, settings.stopBits),
                 sp_set_flowcontrol(m_port, SP_FLOWCONTROL_NONE),
             }) {
            if (result != SP_OK)
                return std::unexpected(errorFrom(result));
        }
        return {};
    }

    std::expected<std::size_t, DeviceError> writeSome(Bytes bytes, std::chrono::milliseconds timeout) override
    {
        auto const result = sp_blocking_write(m_port, bytes.data(), bytes.size(), milliseconds(timeout));
        if (result < 0)
            return std::unexpected(errorFrom(result));
        return static_cast<std::size_t>(result);
    }

    // The library counts in int.
    std::size_t largestWrite() const override { return INT_MAX; }

    std::expected<std::size_t, DeviceError> readSome(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override
    {
        auto const result = sp_blocking_read_next(
            m_port, buffer.data(), std::min<std::size_t>(buffer.size(), INT_MAX), milliseconds(timeout));
        if (result < 0)
            return std::unexpected(errorFrom(result));
        return static_cast<std::size_t>(result);
    }

    std::expected<void, DeviceError> drain() override
    {
        if (auto const result = sp_drain(m_port); result != SP_OK)
            return std::unexpected(errorFrom(result));
        return {};
    }

private:
    static unsigned milliseconds(std::chrono::milliseconds timeout)
    {
        return static_cast<unsigned>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, UINT_MAX));
    }

    sp_port* m_port;
};

}

std::expected<std::unique_ptr<SerialLine>, DeviceError> SerialLine::open(std::string const& portName)
{
    sp_port* found = nullptr;
    if (auto const result = sp_get_port_by_name(portName.c_str(), &found); result != SP_OK) {
        // SP_ERR_ARG here means the name does not denote a serial port.
        if (result == SP_ERR_ARG)
            return std::unexpected(DeviceError::io("serial port not found: " + portName));
        return std::unexpected(errorFrom(result));
    }
    // Owned before sp_open succeeds so that a failure frees it; sp_close on a
    // port that never opened only reports an error.
    std::unique_ptr<sp_port, decltype(&sp_free_port)> pending(found, &sp_free_port);
    if (auto const result = sp_open(found, SP_MODE_READ_WRITE); result != SP_OK)
        return std::unexpected(errorFrom(result));
    return std::make_unique<LibserialportLine>(pending.release());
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
