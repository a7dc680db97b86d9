/*
 * Emulates USB printers beneath the real libusb. Each device added to the bed becomes a umockdev
 * text record, which supplies the sysfs view, plus an ioctl handler that plays the kernel's
 * usbdevfs on the device node. A submitted URB is either finished at once and queued for reaping,
 * or held until the program discards it, which also queues it. The handler and the bed's getters
 * meet in one Device object per printer, and its mutex guards every access to the counters,
 * captured bytes and driver names once requests can arrive.
 */
#include "FakeUsbPrinter.h"

#include <umockdev.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace pexolin::test {

// Builds a string descriptor: length byte, type 3, then UTF-16 units with the low byte first.
// u"ACME" has 4 units, so it starts with 2 + 2 * 4 = 10. Keep the text to 126 units: they give
// 254, while 127 would give 256, which wraps to 0 in the one length byte.
std::vector<std::uint8_t> stringDescriptor(std::u16string const& text)
{
    std::vector<std::uint8_t> bytes { static_cast<std::uint8_t>(2 + 2 * text.size()), 3 };
    for (char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

// Same layout as a string descriptor, with 16-bit language codes in place of text: { 0x0409 }
// becomes 04 03 09 04.
std::vector<std::uint8_t> languageDescriptor(std::vector<std::uint16_t> const& languages)
{
    std::vector<std::uint8_t> bytes { static_cast<std::uint8_t>(2 + 2 * languages.size()), 3 };
    for (auto language : languages) {
        bytes.push_back(static_cast<std::uint8_t>(language & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(language >> 8));
    }
    return bytes;
}

std::vector<std::uint8_t> configurationDescriptor(std::vector<FakeInterface> const& interfaces)
{
    // bmAttributes 0xC0: self powered; bMaxPower 50 (100 mA).
    std::vector<std::uint8_t> bytes { 9, 2, 0, 0, static_cast<std::uint8_t>(interfaces.size()), 1, 0, 0xC0, 50 };
    // Interfaces are numbered by their position in the list, starting at 0.
    std::uint8_t number = 0;
    for (auto const& interface : interfaces) {
        // Interface descriptor: number, alternate 0, endpoint count, class, subclass 1, protocol 2.
        bytes.insert(bytes.end(),
            { 9, 4, number++, 0, static_cast<std::uint8_t>(interface.bulkEndpoints.size()), interface.interfaceClass, 1, 2, 0 });
        // Endpoint descriptor: address, bmAttributes 2 (bulk), wMaxPacketSize 64, interval 0.
        for (auto address : interface.bulkEndpoints)
            bytes.insert(bytes.end(), { 7, 5, address, 2, 64, 0, 0 });
    }
    // The total length covers the interface and endpoint descriptors, so it can be filled in only
    // now. One interface with two endpoints gives 9 + 9 + 2 * 7 = 32, stored low byte first as 20
    // 00 in hex.
    bytes[2] = static_cast<std::uint8_t>(bytes.size() & 0xFF);
    bytes[3] = static_cast<std::uint8_t>(bytes.size() >> 8);
    return bytes;
}

namespace {

// The state behind one device node. The ioctl handler receives its raw address, so an object must
// neither move nor be freed while its handler can still run.
struct Device {
    std::mutex mutex;
    FakeUsbPrinterSetup setup;
    std::vector<std::uint8_t> deviceDescriptor;
    std::map<std::uint8_t, std::vector<std::uint8_t>> written;
    // Both URB queues own one reference per entry. Moving an entry from pending to done moves that
    // reference along; reaping or the bed's destructor drops it.
    std::deque<UMockdevIoctlData*> done;   // URBs ready to reap
    std::list<UMockdevIoctlData*> pending; // URBs held until discarded
    std::deque<std::uint8_t> toHost;       // bytes waiting for a bulk IN transfer
    int claims {};
    int releases {};
    int controls {};
    int detaches {};
    int attaches {};
    // Per interface; an interface not in the map still has its setup's kernel driver.
    std::map<unsigned, std::string> drivers;
    // Stays null for a device that cannot be opened, since such a node needs no ioctl answers.
    UMockdevIoctlBase* handler {};
    std::string syspath;
};

// Answers a standard GET_DESCRIPTOR; returns the reply or nothing to STALL.
std::optional<std::vector<std::uint8_t>> descriptorFor(Device& device, std::uint8_t type, std::uint8_t index)
{
    if (type == 1)
        return device.deviceDescriptor;
    if (type == 2 && index == 0)
        return device.setup.configuration;
    // The request's language code is not passed in, so a string reads the same in whatever
    // language it is asked for.
    if (type == 3) {
        if (auto it = device.setup.strings.find(index); it != device.setup.strings.end())
            return it->second;
    }
    return std::nullopt;
}

// Takes over the caller's reference to the URB. Status and actual_length must be set beforehand,
// because the program may reap the URB with the next request.
void completeUrb(Device& device, UMockdevIoctlData* urbData)
{
    device.done.push_back(urbData);
}

// usbfs names the driver of an interface claimed through it "usbfs".
constexpr char const* usbfsDriver = "usbfs";

// The first question about an interface stores the setup's kernel driver; later ones return the
// stored name. An empty name is also a stored state: after a detach or release the interface stays
// without a driver and does not fall back to the setup's. The reference stays valid because a map
// does not move its elements.
std::string& driverOf(Device& device, unsigned interface)
{
    return device.drivers.try_emplace(interface, device.setup.kernelDriver).first->second;
}

// The kernel's claim: refused while another driver holds the interface;
// claiming an interface this process already holds succeeds again.
int claim(Device& device, unsigned interface)
{
    std::string& driver = driverOf(device, interface);
    if (device.setup.claimBusy || (!driver.empty() && driver != usbfsDriver))
        return EBUSY;
    // A repeated claim counts again: two claims followed by one release leave claims at 2 and
    // releases at 1.
    driver = usbfsDriver;
    ++device.claims;
    return 0;
}

// Reads the ioctl's argument struct; the caller unrefs the returned data.
template<typename T>
std::pair<UMockdevIoctlData*, T*> argument(UMockdevIoctlData* arg)
{
    // The result is a local copy of the program's struct. umockdev writes changes back when the
    // request completes, so replies are filled in before finish and the data is unreferenced after
    // it.
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), nullptr);
    return { data, reinterpret_cast<T*>(data->data) };
}

// Completes a request the way a system call ends: an errno value gives -1 with that errno, and
// otherwise the program sees result. Only the connect request needs a result other than 0.
void finish(UMockdevIoctlClient* client, int error, int result = 0)
{
    if (error)
        umockdev_ioctl_client_complete(client, -1, error);
    else
        umockdev_ioctl_client_complete(client, result, 0);
}

// Plays usbdevfs for one device; user is its Device. TRUE means the request was answered, FALSE
// that this handler does not know it. The lock is held for the whole request, so a getter called
// from the test sees the state before or after a request, not in the middle of one.
gboolean handleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    auto& device = *static_cast<Device*>(user);
    gulong const request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard lock(device.mutex);

    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        // Scatter-gather is not among the capabilities offered, which fits the submit case: it
        // resolves one flat buffer per URB.
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
        *reinterpret_cast<guint32*>(caps->data) = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM
            | USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
        g_object_unref(caps);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE: {
        auto [data, interface] = argument<unsigned>(arg);
        finish(client, claim(device, *interface));
        g_object_unref(data);
        return TRUE;
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
        // libusb's automatic detach: one call takes the interface off its
        // driver, unless the flags exclude that driver, and claims it.
        auto [data, request] = argument<usbdevfs_disconnect_claim>(arg);
        std::string& driver = driverOf(device, request->interface);
        // The name is read with a bound because the fixed array need not contain a terminating
        // null.
        std::string const named(request->driver, strnlen(request->driver, sizeof request->driver));
        int error = 0;
        if (!driver.empty()) {
            // With the except flag and the name "usbfs", an interface held by "usblp" is detached
            // and then claimed, while one already held by "usbfs" is refused with EBUSY and keeps
            // its driver.
            if (((request->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && driver != named)
                || ((request->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && driver == named)) {
                error = EBUSY;
            } else {
                driver.clear();
                ++device.detaches;
            }
        }
        // The claim can still fail after a successful detach when claimBusy is set. The interface
        // is then left without a driver and the detach stays counted.
        finish(client, error ? error : claim(device, request->interface));
        g_object_unref(data);
        return TRUE;
    }
    case USBDEVFS_RELEASEINTERFACE: {
        auto [data, interface] = argument<unsigned>(arg);
        std::string& driver = driverOf(device, *interface);
        int error = EINVAL;
        // Only an interface claimed through usbfs can be released. Its kernel driver does not come
        // back by itself; the program has to send USBDEVFS_CONNECT for that.
        if (driver == usbfsDriver) {
            driver.clear();
            ++device.releases;
            error = 0;
        }
        finish(client, error);
        g_object_unref(data);
        return TRUE;
    }
    case USBDEVFS_GETDRIVER: {
        auto [data, request] = argument<usbdevfs_getdriver>(arg);
        std::string const& driver = driverOf(device, request->interface);
        if (!driver.empty()) {
            // Clearing the array and copying at most its size minus one leaves a null after the
            // name, even when a long name is cut.
            std::memset(request->driver, 0, sizeof request->driver);
            std::memcpy(request->driver, driver.data(), std::min(driver.size(), sizeof request->driver - 1));
        }
        // A claimed interface reports "usbfs" here; only one without a driver gives ENODATA.
        finish(client, driver.empty() ? ENODATA : 0);
        g_object_unref(data);
        return TRUE;
    }
    case USBDEVFS_IOCTL: {
        // The driver-level requests that go through usbfs: taking the kernel
        // driver off an interface and letting the kernel bind one again.
        auto [data, request] = argument<usbdevfs_ioctl>(arg);
        std::string& driver = driverOf(device, static_cast<unsigned>(request->ifno));
        if (request->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
            // With nothing bound there is nothing to take off, so detaches counts only real
            // removals.
            if (driver.empty()) {
                finish(client, ENODATA);
            } else {
                driver.clear();
                ++device.detaches;
                finish(client, 0);
            }
        } else if (request->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
            // The kernel answers 1 when a driver took the interface, 0 when
            // none wants it, and EBUSY while one is bound.
            if (!driver.empty()) {
                finish(client, EBUSY);
            } else if (device.setup.kernelDriver.empty()) {
                finish(client, 0, 0);
            } else {
                // Binds the setup's driver again, closing the cycle a well-behaved program goes
                // through: "usblp", none, "usbfs", none, "usblp".
                driver = device.setup.kernelDriver;
                ++device.attaches;
                finish(client, 0, 1);
            }
        } else {
            finish(client, ENOTTY);
        }
        g_object_unref(data);
        return TRUE;
    }
    // These requests are accepted without any effect: queued URBs, claims and drivers stay as they
    // are.
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    // A submit normally returns 0 whatever becomes of the transfer; the outcome travels in the
    // URB's status and actual_length, which the program sees on reaping. The reference in urbData
    // passes to done or pending, so this case does not drop it, apart from the unplugged path.
    case USBDEVFS_SUBMITURB: {
        UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        UMockdevIoctlData* bufferData = nullptr;
        // A URB of length 0 has no data to resolve, so buffer stays null and the branches below
        // test for that.
        if (urb->buffer_length > 0)
            bufferData = umockdev_ioctl_data_resolve(urbData, G_STRUCT_OFFSET(usbdevfs_urb, buffer), urb->buffer_length, nullptr);
        std::uint8_t* buffer = bufferData ? bufferData->data : nullptr;
        std::size_t const length = static_cast<std::size_t>(urb->buffer_length);
        // Cleared up front so that a URB which is held and later discarded reports 0 bytes moved.
        urb->status = 0;
        urb->actual_length = 0;
        // Bit 7 of the endpoint address gives the direction: 0x82 is IN, 0x01 is OUT.
        bool const out = !(urb->endpoint & 0x80);
        // A control URB's buffer starts with the 8-byte setup packet, and the data stage follows
        // at offset 8. A shorter buffer cannot be decoded here.
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL && buffer && length >= 8) {
            ++device.controls;
            std::uint8_t const requestType = buffer[0], bRequest = buffer[1];
            // Setup fields are little-endian. For a descriptor request the high byte of value is
            // the type and the low byte the index: 0x0302 asks for string 2.
            std::uint16_t const value = buffer[2] | buffer[3] << 8;
            std::uint16_t const maxLength = buffer[6] | buffer[7] << 8;
            std::optional<std::vector<std::uint8_t>> reply;
            if (requestType == 0x80 && bRequest == 6)
                reply = descriptorFor(device, value >> 8, value & 0xFF);
            if (!reply) {
                // usbfs reports a STALL as -EPIPE in the URB's status, so the submit itself still
                // succeeds.
                urb->status = -EPIPE;
            } else {
                // The reply is cut to what was asked for and to the room after the setup packet:
                // an 18-byte device descriptor requested with length 8 yields its first 8 bytes.
                std::size_t n = std::min({ reply->size(), std::size_t(maxLength), length - 8 });
                std::memcpy(buffer + 8, reply->data(), n);
                urb->actual_length = static_cast<int>(n);
            }
            completeUrb(device, urbData);
        } else if (urb->type == USBDEVFS_URB_TYPE_BULK && out) {
            switch (device.setup.bulk) {
            case FakeBulkMode::Unplugged:
                // The URB enters neither queue, so its reference is dropped here. Only bulk OUT is
                // refused in this mode; descriptor requests are still answered.
                g_object_unref(urbData);
                if (bufferData)
                    g_object_unref(bufferData);
                umockdev_ioctl_client_complete(client, -1, ENODEV);
                return TRUE;
            case FakeBulkMode::NeverComplete:
                device.pending.push_back(urbData);
                break;
            case FakeBulkMode::Stall:
                urb->status = -EPIPE;
                completeUrb(device, urbData);
                break;
            case FakeBulkMode::Accept:
            case FakeBulkMode::Short: {
                std::size_t taken = length;
                // A 64-byte transfer reports 63 and loses its last byte. An empty one stays at 0,
                // which keeps the unsigned count from wrapping.
                if (device.setup.bulk == FakeBulkMode::Short && taken > 0)
                    --taken;
                auto& bytes = device.written[urb->endpoint];
                if (buffer)
                    bytes.insert(bytes.end(), buffer, buffer + taken);
                if (buffer && device.setup.statusAnswers) {
                    // A query counts only when all three of its bytes lie in the taken part of one
                    // transfer. In Short mode a lone 10 04 01 is cut to 10 04 and gets no answer.
                    for (std::size_t i = 0; i + 2 < taken; ++i) {
                        if (buffer[i] == 0x10 && buffer[i + 1] == 0x04) {
                            // The callback runs with the device's mutex held, so it must not call
                            // the bed's getters for this device: they lock the same mutex and
                            // would deadlock.
                            auto answer = device.setup.statusAnswers(buffer[i + 2]);
                            device.toHost.insert(device.toHost.end(), answer.begin(), answer.end());
                        }
                    }
                }
                urb->actual_length = static_cast<int>(taken);
                completeUrb(device, urbData);
                break;
            }
            }
        } else if (urb->type == USBDEVFS_URB_TYPE_BULK && !device.toHost.empty() && buffer) {
            // Takes what fits and leaves the rest queued: with 5 bytes waiting, a 2-byte transfer
            // leaves 3. The queue is looked at only on submit, so the IN transfer has to be
            // submitted after the query that fills it.
            std::size_t const n = std::min(length, device.toHost.size());
            std::copy_n(device.toHost.begin(), n, buffer);
            device.toHost.erase(device.toHost.begin(), device.toHost.begin() + static_cast<std::ptrdiff_t>(n));
            urb->actual_length = static_cast<int>(n);
            completeUrb(device, urbData);
        } else {
            device.pending.push_back(urbData); // IN: a printer that has nothing to say
        }
        // Drops only the local reference to the buffer; the one to the URB now belongs to a queue.
        if (bufferData)
            g_object_unref(bufferData);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
        // Neither request waits: with nothing finished, the blocking form gets EAGAIN at once too.
        if (device.done.empty()) {
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return TRUE;
        }
        UMockdevIoctlData* urbData = device.done.front();
        device.done.pop_front();
        UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
        // Links the finished URB into the program's pointer argument, so that the program receives
        // the address of the URB it submitted. Both references are dropped only after completion,
        // which still needs the data.
        umockdev_ioctl_data_set_ptr(pointer, 0, urbData);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(pointer);
        g_object_unref(urbData);
        return TRUE;
    }
    case USBDEVFS_DISCARDURB: {
        // The argument is the URB's address in the program, not a struct to resolve; it is
        // compared with the address each held URB was read from.
        gulong const address = *reinterpret_cast<gulong*>(arg->data);
        for (auto it = device.pending.begin(); it != device.pending.end(); ++it) {
            if ((*it)->client_addr != address)
                continue;
            // A cancelled URB is not gone: it carries -ENOENT and still has to be reaped, which is
            // how the program learns that the cancel took effect.
            reinterpret_cast<usbdevfs_urb*>((*it)->data)->status = -ENOENT;
            completeUrb(device, *it);
            device.pending.erase(it);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        // Reached for a URB that already finished or was not submitted, since only held ones can
        // be discarded.
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

// Two lowercase digits per byte, high half first: 0x1F becomes "1f". The device record needs
// binary attributes in this form.
std::string hex(std::vector<std::uint8_t> const& bytes)
{
    static char const digits[] = "0123456789abcdef";
    std::string text;
    for (auto byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

}

// Devices are held by pointer so that adding another does not move those whose addresses the
// handlers hold. Entries are not erased, so an index stays valid for the life of the bed.
struct FakeUsbBed::State {
    UMockdevTestbed* testbed {};
    std::vector<std::unique_ptr<Device>> devices;
};

FakeUsbBed::FakeUsbBed()
    : m_state(std::make_unique<State>())
{
    m_state->testbed = umockdev_testbed_new();
}

// The testbed goes first and the handlers next; the Device objects they point to are freed last,
// with m_state. URBs still in a queue were not reaped, so their references are dropped here.
FakeUsbBed::~FakeUsbBed()
{
    g_object_unref(m_state->testbed);
    for (auto& device : m_state->devices) {
        if (device->handler)
            g_object_unref(device->handler);
        for (auto* urb : device->done)
            g_object_unref(urb);
        for (auto* urb : device->pending)
            g_object_unref(urb);
    }
}

// Looks for the library's name in LD_PRELOAD; an unset variable counts as not available.
bool FakeUsbBed::available()
{
    char const* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "umockdev");
}

std::size_t FakeUsbBed::add(FakeUsbPrinterSetup const& setup)
{
    std::size_t const index = m_state->devices.size();
    auto& device = *m_state->devices.emplace_back(std::make_unique<Device>());
    device.setup = setup;
    // Device descriptor: USB 2.0, class as given, EP0 64, ids, bcdDevice 1.00, string indices, 1 configuration.
    device.deviceDescriptor = { 18, 1, 0x00, 0x02, setup.deviceClass, 0, 0, 64, static_cast<std::uint8_t>(setup.vendorId & 0xFF),
        static_cast<std::uint8_t>(setup.vendorId >> 8), static_cast<std::uint8_t>(setup.productId & 0xFF),
        static_cast<std::uint8_t>(setup.productId >> 8), 0x00, 0x01, setup.manufacturerIndex, setup.productIndex, setup.serialNumberIndex,
        1 };

    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", setup.bus, setup.address);
    if (setup.openable) {
        // Gets the address of the heap object, not of a copy, so handler and getters share one
        // state.
        device.handler = umockdev_ioctl_base_new();
        g_signal_connect(device.handler, "handle-ioctl", G_CALLBACK(handleIoctl), &device);
        // Before the device appears, so that an early open already reaches the handler.
        if (!umockdev_testbed_attach_ioctl(m_state->testbed, node, device.handler, nullptr))
            throw std::runtime_error("FakeUsbBed: cannot attach the ioctl handler");
    }

    char path[128];
    // The index makes the port number unique within the bed: the third device, on bus 1, becomes
    // usb1/1-3.
    std::snprintf(path, sizeof path, "/devices/pci0000:00/0000:00:14.0/usb%d/%d-%zu", setup.bus, setup.bus, index + 1);
    device.syspath = std::string("/sys") + path;
    // The record uses umockdev's line format: P is the device path, N the node, E a udev property,
    // A a sysfs text attribute and H a binary attribute in hex. The doubled backslashes below put
    // a literal \n into the text, which umockdev turns into the line end that sysfs values carry.
    std::string record = std::string("P: ") + path + "\n";
    char name[160];
    std::snprintf(name, sizeof name, "N: bus/usb/%03d/%03d\nE: DEVNAME=%s\n", setup.bus, setup.address, node);
    record += name;
    char attributes[512];
    std::snprintf(attributes, sizeof attributes,
        "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=%03d\nE: DEVNUM=%03d\n"
        "E: PRODUCT=%x/%x/100\n"
        "A: busnum=%d\\n\nA: devnum=%d\\n\nA: idVendor=%04x\\n\nA: idProduct=%04x\\n\n"
        "A: bNumConfigurations=1\\n\nA: speed=12\\n\n",
        setup.bus, setup.address, setup.vendorId, setup.productId, setup.bus, setup.address, setup.vendorId, setup.productId);
    record += attributes;
    // An unconfigured device gets an empty attribute, without even the line end.
    record += "A: bConfigurationValue=" + setup.activeConfigurationValue + (setup.activeConfigurationValue.empty() ? "" : "\\n") + "\n";
    // As in Linux's sysfs, the descriptors file holds the device descriptor followed directly by
    // the configuration.
    record += "H: descriptors=" + hex(device.deviceDescriptor) + hex(setup.configuration) + "\n";

    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(m_state->testbed, record.c_str(), &error)) {
        // The message is copied before the GError that owns it is freed.
        std::string message = error ? error->message : "unknown";
        g_clear_error(&error);
        throw std::runtime_error("FakeUsbBed: " + message);
    }
    if (!setup.openable) {
        // libusb only lists devices that have a node, and the tests run as
        // root, so permissions cannot refuse the open: a directory in the
        // node's place makes every open fail (EISDIR) while the device stays listed.
        gchar* root = umockdev_testbed_get_root_dir(m_state->testbed);
        // The node lives below the testbed's own root directory, and the file there is the one to
        // replace.
        std::string const file = std::string(root) + node;
        g_free(root);
        if (::unlink(file.c_str()) != 0 || ::mkdir(file.c_str(), 0) != 0)
            throw std::runtime_error("FakeUsbBed: cannot make " + file + " unopenable");
    }
    return index;
}

// Only the testbed forgets the device; its Device object stays, so bytes and counters can still be
// read after the unplug. An unknown index throws std::out_of_range, here and in the getters.
void FakeUsbBed::remove(std::size_t index)
{
    umockdev_testbed_remove_device(m_state->testbed, m_state->devices.at(index)->syspath.c_str());
}

// Returns a copy taken under the lock, as the handler may append at the same time. An endpoint
// without any traffic gives an empty vector.
std::vector<std::uint8_t> FakeUsbBed::written(std::size_t index, std::uint8_t endpoint) const
{
    auto& device = *m_state->devices.at(index);
    std::lock_guard lock(device.mutex);
    auto it = device.written.find(endpoint);
    return it == device.written.end() ? std::vector<std::uint8_t> {} : it->second;
}

int FakeUsbBed::claims(std::size_t index) const
{
    auto& device = *m_state->devices.at(index);
    std::lock_guard lock(device.mutex);
    return device.claims;
}

int FakeUsbBed::releases(std::size_t index) const
{
    auto& device = *m_state->devices.at(index);
    std::lock_guard lock(device.mutex);
    return device.releases;
}

// Counts decoded control transfers, including those that ended in a STALL.
int FakeUsbBed::controlRequests(std::size_t index) const
{
    auto& device = *m_state->devices.at(index);
    std::lock_guard lock(device.mutex);
    return device.controls;
}

// Also works before the program has touched the interface: the lookup then stores and returns the
// setup's kernel driver.
std::string FakeUsbBed::driver(std::size_t index, std::uint8_t interface) const
{
    auto& device = *m_state->devices.at(index);
    std::lock_guard lock(device.mutex);
    return driverOf(device, interface);
}

// Counts plain disconnects as well as the detach half of disconnect-and-claim, even if the claim
// after it failed.
int FakeUsbBed::detaches(std::size_t index) const
{
    auto& device = *m_state->devices.at(index);
    std::lock_guard lock(device.mutex);
    return device.detaches;
}

int FakeUsbBed::attaches(std::size_t index) const
{
    auto& device = *m_state->devices.at(index);
    std::lock_guard lock(device.mutex);
    return device.attaches;
}

}
