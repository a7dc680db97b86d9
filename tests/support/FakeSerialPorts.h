#pragma once

// Serial ports for tests that drive the real libserialport: umockdev provides
// the sysfs view (a tty under a USB interface, with the device's vendor and
// product identifiers, or a tty on a non-USB bus) and a PTY behind each
// /dev node; the test reads what the program wrote from the PTY's master.
// The test process must run under umockdev-wrapper, and the bed must exist
// before the port list is read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace pexolin::test {

enum class FakeSerialKind {
    Usb,    // a USB-serial adapter (ttyUSB*, ttyACM*)
    Native, // a port on the mainboard's bus: no USB parent, though its parent carries the pair
};

struct FakeSerialPortSetup {
    std::string tty { "ttyUSB0" };
    FakeSerialKind kind { FakeSerialKind::Usb };
    std::uint16_t vendorId { 0x04B8 };
    std::uint16_t productId { 0x0E15 };
    int bus { 1 };
    int address { 5 };
    // The USB port number in the sysfs names; keep it distinct per port.
    int usbPort { 4 };
};

class FakeSerialBed {
public:
    // Creates the testbed; it replaces the system's /sys and /dev for this
    // process until destroyed. Throws std::runtime_error when umockdev is not
    // preloaded.
    FakeSerialBed();
    ~FakeSerialBed();
    FakeSerialBed(FakeSerialBed const&) = delete;
    FakeSerialBed& operator=(FakeSerialBed const&) = delete;

    // Adds a port; returns its index. Throws std::runtime_error on failure.
    std::size_t addPort(FakeSerialPortSetup const& setup);

    // The PTY master: the printer's side of the port. It shares the port's
    // line settings, so tcgetattr on it shows what the program configured.
    int printerSide(std::size_t port) const;

    // "/dev/" + tty: the name libserialport lists and opens the port by.
    std::string devicePath(std::size_t port) const;

    // While refused, the port's modem-line ioctl fails with EIO, so opening
    // it fails the way an adapter that has gone away does.
    void refuseOpen(std::size_t port, bool refuse);

    // Drains the port's PTY on a thread of its own from now on, pausing
    // `pause` after every `chunk` bytes (a slow printer) when pause is non-zero.
    void startReading(std::size_t port, std::size_t chunk = 4096, std::chrono::milliseconds pause = {});

    // While reading, answers each real-time status query DLE EOT n (10 04 n)
    // the port receives with answers(n), written back through the PTY, as a
    // printer that answers status does. Set before startReading.
    void setStatusAnswers(std::size_t port, std::function<std::vector<std::uint8_t>(std::uint8_t n)> answers);

    // Everything read so far once `count` bytes have arrived, or whatever has
    // arrived after `timeout`.
    std::vector<std::uint8_t> waitForBytes(std::size_t port, std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    UMockdevTestbed* testbed() const { return m_testbed; }

    // One port's state, shared with umockdev's ioctl thread and the reader.
    struct Port;

private:
    UMockdevTestbed* m_testbed { nullptr };
    std::vector<std::unique_ptr<Port>> m_ports;
};

}
