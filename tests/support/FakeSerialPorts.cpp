/*
 * Builds fake serial ports on a umockdev testbed: addPort() describes a device in the testbed's
 * sysfs, and the PTY behind its node carries the bytes. The client under test opens the node,
 * handleTtyIoctl() answers its modem-line requests, and a reader thread, once startReading() is
 * called, records what the client writes and replies to status queries. The handler, the reader
 * and the test meet in the Port, whose mutex guards the modem lines, the received bytes and the
 * answers. Ports are named by the index addPort() returns.
 */
#include "FakeSerialPorts.h"

#include <umockdev.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace pexolin::test {

// Kept behind a unique_ptr, because the ioctl handler and the reader hold its address while
// m_ports may grow.
struct FakeSerialBed::Port {
    std::string tty;
    int master { -1 };
    UMockdevIoctlBase* handler { nullptr };

    std::mutex mutex;
    std::condition_variable arrived;
    int modemLines { TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CD };
    bool refuseOpen { false };
    std::vector<std::uint8_t> received;
    std::function<std::vector<std::uint8_t>(std::uint8_t)> statusAnswers;
    // Where the search for status queries in `received` goes on.
    std::size_t scanned { 0 };

    std::atomic<bool> stopping { false };
    std::thread reader;
};

namespace {

// A PTY has no modem lines (ENOTTY), but libserialport reads them while
// opening; answer them here and run every other ioctl on the real PTY.
std::string hex4(unsigned value)
{
    // Zero-padded lower-case hex, as sysfs shows USB identifiers: 0x4b8 gives 04b8.
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

gboolean handleTtyIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data)
{
    auto& port = *static_cast<FakeSerialBed::Port*>(data);
    gulong const request = umockdev_ioctl_client_get_request(client);
    if (request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) {
        std::lock_guard const guard(port.mutex);
        // Failing the modem-line request makes libserialport's open fail, although the node itself
        // can be opened.
        if (port.refuseOpen) {
            umockdev_ioctl_client_complete(client, -1, EIO);
            return TRUE;
        }
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        UMockdevIoctlData* value = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), nullptr);
        int& bits = *reinterpret_cast<int*>(value->data);
        if (request == TIOCMGET)
            bits = port.modemLines;
        else if (request == TIOCMSET)
            port.modemLines = bits;
        else if (request == TIOCMBIS)
            port.modemLines |= bits;
        else
            port.modemLines &= ~bits;
        g_object_unref(value);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    int error = 0;
    int const result = umockdev_ioctl_client_execute(client, &error, nullptr);
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
}

}

FakeSerialBed::FakeSerialBed()
{
    // Without the preload library, opening a /dev path would reach the real machine instead of the
    // testbed.
    char const* preload = std::getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, "umockdev"))
        throw std::runtime_error("FakeSerialBed needs the umockdev preload library (run under umockdev-wrapper)");
    m_testbed = umockdev_testbed_new();
}

FakeSerialBed::~FakeSerialBed()
{
    // Readers stop first, as they poll descriptors that belong to the testbed. The Port objects
    // outlive the testbed, because the handlers point at them.
    for (auto& port : m_ports) {
        port->stopping = true;
        if (port->reader.joinable())
            port->reader.join();
    }
    g_object_unref(m_testbed);
    for (auto& port : m_ports)
        g_object_unref(port->handler);
}

std::size_t FakeSerialBed::addPort(FakeSerialPortSetup const& setup)
{
    auto port = std::make_unique<Port>();
    port->tty = setup.tty;
    port->handler = umockdev_ioctl_base_new();
    g_signal_connect(port->handler, "handle-ioctl", G_CALLBACK(handleTtyIoctl), port.get());
    auto const node = "/dev/" + setup.tty;
    // The handler must be in place before the node appears.
    if (!umockdev_testbed_attach_ioctl(m_testbed, node.c_str(), port->handler, nullptr))
        throw std::runtime_error("cannot attach the tty ioctl handler for " + node);

    std::string record;
    auto const tty = setup.tty;
    if (setup.kind == FakeSerialKind::Usb) {
        // libserialport takes the USB kind from "usb" in the sysfs path and
        // the identifiers from the USB device directory above the tty.
        auto const bus = std::to_string(setup.bus);
        // Bus 1 and port 2 give usb1/1-2 for the device and 1-2:1.0 for its interface, the naming
        // the kernel uses.
        auto const usb = "/devices/pci0000:00/0000:00:14.0/usb" + bus + "/" + bus + "-" + std::to_string(setup.usbPort);
        auto const interface = usb + "/" + bus + "-" + std::to_string(setup.usbPort) + ":1.0";
        // Parents come before children, and an empty line ends each device. The doubled backslash
        // leaves a literal backslash-n in the record, which umockdev turns into the newline that
        // ends a sysfs attribute.
        record = "P: " + usb + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" + "A: busnum=" + bus
            + "\\n\nA: devnum=" + std::to_string(setup.address) + "\\n\n" + "A: idVendor=" + hex4(setup.vendorId)
            + "\\n\nA: idProduct=" + hex4(setup.productId) + "\\n\n" + "A: manufacturer=ACME\\n\nA: product=Receipt printer\\n\nA: serial=SN"
            + std::to_string(setup.usbPort) + "\\n\n\n" + "P: " + interface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\n"
            + "P: " + interface + "/" + tty + "\nE: SUBSYSTEM=usb-serial\n\n" + "P: " + interface + "/" + tty + "/tty/" + tty
            + "\nN: " + tty + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + tty + "\n" + "L: device=../../../" + tty + "\n";
    } else {
        // Identifiers on the parent do not make a mainboard port a USB one.
        auto const name = "00:" + hex4(setup.usbPort).substr(2);
        auto const parent = "/devices/pnp0/" + name;
        record = "P: " + parent + "\nE: SUBSYSTEM=pnp\n" + "A: idVendor=" + hex4(setup.vendorId)
            + "\\n\nA: idProduct=" + hex4(setup.productId) + "\\n\n\n" + "P: " + parent + "/tty/" + tty + "\nN: " + tty
            + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + tty + "\n" + "L: device=../../../" + name + "\n";
    }
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(m_testbed, record.c_str(), &error)) {
        std::string const message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("cannot add " + node + ": " + message);
    }
    // The printer's end of the PTY: what is written here the client reads from the node, and the
    // other way round.
    port->master = umockdev_testbed_get_dev_fd(m_testbed, node.c_str());
    if (port->master < 0)
        throw std::runtime_error("no PTY behind " + node);
    m_ports.push_back(std::move(port));
    return m_ports.size() - 1;
}

int FakeSerialBed::printerSide(std::size_t port) const
{
    return m_ports.at(port)->master;
}

std::string FakeSerialBed::devicePath(std::size_t port) const
{
    return "/dev/" + m_ports.at(port)->tty;
}

void FakeSerialBed::refuseOpen(std::size_t port, bool refuse)
{
    auto& state = *m_ports.at(port);
    std::lock_guard const guard(state.mutex);
    state.refuseOpen = refuse;
}

// Call it at most once per port, since assigning over a running std::thread ends the program, and
// with a chunk above 0, since an empty read records nothing. The pause after each chunk sets the
// speed: 64 bytes and 10 ms make at most about 6400 bytes a second.
void FakeSerialBed::startReading(std::size_t index, std::size_t chunk, std::chrono::milliseconds pause)
{
    auto& port = *m_ports.at(index);
    port.reader = std::thread([&port, chunk, pause] {
        std::vector<std::uint8_t> buffer(chunk);
        while (!port.stopping) {
            pollfd ready { port.master, POLLIN, 0 };
            int const polled = ::poll(&ready, 1, 20);
            if (polled > 0 && (ready.revents & POLLIN)) {
                ssize_t const count = ::read(port.master, buffer.data(), buffer.size());
                if (count > 0) {
                    // Collected under the lock but written after it, so a slow write does not
                    // block the ioctl handler or waitForBytes().
                    std::vector<std::uint8_t> replies;
                    {
                        std::lock_guard const guard(port.mutex);
                        port.received.insert(port.received.end(), buffer.begin(), buffer.begin() + count);
                        // With 10 04 received, 0 + 2 < 2 is false and scanned stays 0; when 01
                        // follows, position 0 is answered and scanned moves to 1. While no answers
                        // are set nothing is scanned, so queries from that time are answered with
                        // the first bytes that arrive after setStatusAnswers().
                        for (; port.statusAnswers && port.scanned + 2 < port.received.size(); ++port.scanned) {
                            if (port.received[port.scanned] != 0x10 || port.received[port.scanned + 1] != 0x04)
                                continue;
                            // Runs with the port's mutex held, so the callback must not call the
                            // bed's methods that lock the same port.
                            auto const reply = port.statusAnswers(port.received[port.scanned + 2]);
                            replies.insert(replies.end(), reply.begin(), reply.end());
                        }
                    }
                    if (!replies.empty())
                        (void)!::write(port.master, replies.data(), replies.size());
                    port.arrived.notify_all();
                    if (pause.count() > 0)
                        std::this_thread::sleep_for(pause);
                    continue;
                }
            }
            // POLLHUP or EIO only mean nobody holds the port open right now.
            if (polled > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

void FakeSerialBed::setStatusAnswers(std::size_t index, std::function<std::vector<std::uint8_t>(std::uint8_t n)> answers)
{
    auto& port = *m_ports.at(index);
    std::lock_guard const guard(port.mutex);
    port.statusAnswers = std::move(answers);
}

// Returns everything received since the start, also after a timeout, so the caller checks the
// size. Nothing is consumed: after a first 10 bytes, waiting for 5 more takes a count of 15.
std::vector<std::uint8_t> FakeSerialBed::waitForBytes(std::size_t index, std::size_t count, std::chrono::milliseconds timeout)
{
    auto& port = *m_ports.at(index);
    std::unique_lock lock(port.mutex);
    port.arrived.wait_for(lock, timeout, [&] { return port.received.size() >= count; });
    return port.received;
}

}
