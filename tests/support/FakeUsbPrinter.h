#pragma once

// Emulated USB printers for tests that drive the real libusb: umockdev provides
// the sysfs/udev view and the /dev/bus/usb nodes, and our usbdevfs ioctl
// handler answers control requests, claims and bulk transfers, capturing the
// bytes written. The test process must run under umockdev-wrapper (the
// preload library), and the bed must exist before any libusb context is made.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pexolin::test {

enum class FakeBulkMode {
    Accept,        // takes every byte
    Stall,         // every bulk OUT transfer ends in a STALL
    NeverComplete, // transfers stay pending until cancelled
    Unplugged,     // submitting fails: the device is gone
    Short,         // takes all but the last byte and reports that
};

// Raw descriptor builders.
std::vector<std::uint8_t> stringDescriptor(std::u16string const& text);
std::vector<std::uint8_t> languageDescriptor(std::vector<std::uint16_t> const& languages);
// One configuration (value 1) whose interfaces are given as {class, endpoint
// addresses}: each endpoint address gets a bulk endpoint descriptor.
struct FakeInterface {
    std::uint8_t interfaceClass { 7 };
    std::vector<std::uint8_t> bulkEndpoints;
};
std::vector<std::uint8_t> configurationDescriptor(std::vector<FakeInterface> const& interfaces);

struct FakeUsbPrinterSetup {
    std::uint16_t vendorId { 0x1234 };
    std::uint16_t productId { 0x5678 };
    int bus { 1 };
    int address { 4 };
    std::uint8_t deviceClass { 7 };
    // Printer class, bulk OUT 0x01 and bulk IN 0x82 on interface 0.
    std::vector<std::uint8_t> configuration = configurationDescriptor({ { 7, { 0x01, 0x82 } } });
    // As the host sees it; "" makes the device unconfigured.
    std::string activeConfigurationValue { "1" };
    std::uint8_t manufacturerIndex { 1 };
    std::uint8_t productIndex { 2 };
    std::uint8_t serialNumberIndex { 3 };
    // String descriptors by index (0 is the language list). A missing index STALLs.
    std::map<std::uint8_t, std::vector<std::uint8_t>> strings {
        { 0, languageDescriptor({ 0x0409 }) },
        { 1, stringDescriptor(u"ACME") },
        { 2, stringDescriptor(u"TM-Test") },
        { 3, stringDescriptor(u"SN0001") },
    };
    // When false the device is listed but every open of its node fails.
    bool openable { true };
    FakeBulkMode bulk { FakeBulkMode::Accept };
    // The kernel driver bound to every interface at the start, as Linux binds
    // "usblp" to printers; "" for none. While a driver other than ours holds
    // an interface, claiming it fails with EBUSY, as the kernel answers.
    std::string kernelDriver {};
    // Every claim fails with EBUSY, as when another program takes the
    // interface between our detach and our claim.
    bool claimBusy { false };
    // Answers to the real-time status query DLE EOT n (10 04 n) written to a
    // bulk OUT endpoint: the bytes are queued for the bulk IN endpoint, and
    // an IN transfer takes what is queued (up to its length) at once. Without
    // answers, or with nothing queued, IN transfers stay pending until
    // cancelled, as a printer with nothing to say.
    std::function<std::vector<std::uint8_t>(std::uint8_t n)> statusAnswers {};
};

class FakeUsbBed {
public:
    FakeUsbBed();
    ~FakeUsbBed();
    FakeUsbBed(FakeUsbBed const&) = delete;
    FakeUsbBed& operator=(FakeUsbBed const&) = delete;

    // Adds a device; returns its index for the getters below.
    std::size_t add(FakeUsbPrinterSetup const& setup);
    // Removes a device from sysfs and /dev, as an unplug does.
    void remove(std::size_t index);

    // Bulk OUT bytes per endpoint address, in the order received.
    std::vector<std::uint8_t> written(std::size_t index, std::uint8_t endpoint = 0x01) const;
    int claims(std::size_t index) const;
    int releases(std::size_t index) const;
    int controlRequests(std::size_t index) const;
    // The driver on an interface now: the setup's kernel driver, "usbfs" while
    // a program has claimed it, or "" when none is bound.
    std::string driver(std::size_t index, std::uint8_t interface = 0) const;
    // Kernel drivers taken off (disconnect, disconnect-and-claim) and bound
    // again (connect) through usbfs.
    int detaches(std::size_t index) const;
    int attaches(std::size_t index) const;

    // True when this process runs under umockdev-wrapper; tests skip otherwise.
    static bool available();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}
