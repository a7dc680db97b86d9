#include "Handlers.h"

#include "NetworkPrinterSink.h"
#include "VipsStartup.h"

#include "Base64Text.h"
#include "FakeImageServer.h"
#include "FakeNetworkPrinter.h"
#include "HexBytes.h"
#include "PollUntil.h"
#include "TableOrderTicket.h"
#include "TestBridge.h"
#include "VipsPictures.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

using namespace pexolin;
using namespace pexolin::test;
using pexolin::test::hex;

using pexolin::test::encodeBase64;

namespace {

// The table order ticket's bytes (line width 32).
std::string const tableOrderBytes
    = "1B 40  1B 74 13 "
      // heading1 "Mesa 4", centred
      "1D 21 11  1B 2D 00  1B 45 00  1B 61 00  1B 61 01  4D 65 73 61 20 34  1B 64 01  1B 3F 0A 00 "
      // text "Pedido 17", bold
      "1D 21 00  1B 2D 00  1B 45 00  1B 61 00  1B 45 01  50 65 64 69 64 6F 20 31 37  1B 64 01  1B 3F 0A 00 "
      // listOrders preamble, order line, description, blank line
      "1D 21 00  1B 2D 00  1B 45 00  1B 61 00 "
      "20 20 32 20 43 61 66 82 20 20 20 20 20 20 20 31 2E 35 30 D5 20 20 20 33 2E 30 30 D5  1B 64 01 "
      "20 20 20 20 73 69 6E 20 61 7A A3 63 61 72  1B 64 01 "
      "20  1B 64 01 "
      // newLine
      "1B 64 01 "
      // qrCode "17"
      "1D 28 6B 04 00 31 41 31 00 1D 28 6B 03 00 31 43 04 1D 28 6B 03 00 31 45 31 1D 28 6B 05 00 31 50 30 31 37 1D 28 6B 03 00 31 51 30 ";

// The 10 x 2 picture whose first row is black and whose second row is black
// only at its left edge, as a PNG.
std::string tenByTwoPng()
{
    EXPECT_TRUE(ensureVipsStarted());
    std::vector<std::uint8_t> grey(20, 255);
    std::fill(grey.begin(), grey.begin() + 11, 0);
    auto picture = vips::VImage::new_from_memory(grey.data(), grey.size(), 10, 2, 1, VIPS_FORMAT_UCHAR);
    return test::save(picture, ".png");
}

struct NetworkBridge {
    FakeNetworkPrinter printer;
    TestBridge bridge;

    explicit NetworkBridge(FakeNetworkPrinter::Mode mode = FakeNetworkPrinter::Mode::Record)
        : printer(mode)
        , bridge(configFor(printer.port()))
    {
    }

    static BridgeConfig configFor(std::uint16_t port)
    {
        auto config = testConfig();
        config.transports = loopbackTransports();
        config.networkPrinterPort = port;
        return config;
    }

    std::string print(std::string const& body)
    {
        HttpClient client(bridge.port());
        auto reply = client.postJson("/print", body);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.header("content-type"), "application/json");
        return reply.body;
    }
};

std::string status(std::string const& text)
{
    return R"({"status":")" + text + R"("})";
}

std::size_t openFileDescriptors()
{
    std::size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

}

TEST(PrintRoute, TheTableOrderWithALogoPrintsByteForByte)
{
    NetworkBridge setup;
    std::string body = R"({"ticket_data":[)" + std::string(tableOrderElementsJson)
        + R"(,{"type":"image","base64_data":"data:image/png;base64,)" + encodeBase64(tenByTwoPng())
        + R"("}],"connection_type":"network","ip_address":"127.0.0.1","max_length":32})";

    EXPECT_EQ(setup.print(body), status("Printed successfully"));
    ASSERT_TRUE(setup.printer.waitForClosed(1));
    // The fake never answers status: asked once, it gets the ticket all the same.
    auto expected = hex("10 04 01 "
        + tableOrderBytes
        // image: centred, CAN, GS v 0 with the 10 x 2 dots, then the blank line
        + "1B 61 01  18  1D 76 30 00 02 00 02 00 FF C0 80 00  20  1B 64 01 "
          // end of ticket
          "1B 64 01  1D 56 41 00");
    EXPECT_EQ(setup.printer.connections().at(0), expected);
}

TEST(PrintRoute, TicketsOverTheNetwork)
{
    NetworkBridge setup;
    struct Case {
        std::string body;
        std::string bytes;
    };
    std::vector<Case> const cases = {
        // An empty ticket still opens, cuts and closes. The fake never
        // answers the status query: it is asked before each ticket until it
        // stayed silent through several.
        { R"({"ticket_data":[],"connection_type":"network","ip_address":"127.0.0.1"})", "10 04 01  1B 40 1B 74 13 1B 64 01 1D 56 41 00" },
        // Any case of the connection type; max_length 0 puts three blanks before the prices.
        { R"({"ticket_data":[{"type":"listOrders","orders":[{"text":"Agua","quantity":1,"price":2,"total":2,"description":[]}]}],"connection_type":"Network","ip_address":"127.0.0.1","max_length":0})",
            "10 04 01  1B 40 1B 74 13  1D 21 00 1B 2D 00 1B 45 00 1B 61 00  20 20 20 32 2E 30 30 D5 20 20 20 32 2E 30 30 D5 1B 64 01  20 1B 64 01  1B 64 01 1D 56 41 00" },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(setup.print(cases[i].body), status("Printed successfully"));
        ASSERT_TRUE(setup.printer.waitForClosed(i + 1));
        EXPECT_EQ(setup.printer.connections().at(i), hex(cases[i].bytes)) << cases[i].body;
    }
}

namespace {

std::string const textTicketBody = R"({"ticket_data":[{"type":"text","text":"Mesa 4"}],"connection_type":"network","ip_address":"127.0.0.1"})";
// Its bytes: initialise, code page, the text line, feed and cut.
std::string const textTicketBytes = "1B 40  1B 74 13  1D 21 00  1B 2D 00  1B 45 00  1B 61 00  4D 65 73 61 20 34  1B 64 01  1B 3F 0A 00 "
                                    "1B 64 01  1D 56 41 00";

}

TEST(PrintRoute, APrinterThatSaysItCannotPrintGetsNoTicketByte)
{
    NetworkBridge setup;
    std::string const askedReady = "10 04 01 ";
    std::string const askedEveryCause = "10 04 01  10 04 02  10 04 03  10 04 04";
    struct Case {
        char const* name;
        std::array<std::uint8_t, 4> answers; // to DLE EOT 1, 2, 3, 4
        std::string status;
        std::string bytes;
    };
    // 0x12: only the fixed bits; DLE EOT 1 bit 3 (0x1A): offline.
    std::vector<Case> const cases = {
        // A printer that answered is asked once more after the ticket, which confirms it arrived.
        { "ready", { 0x12, 0x12, 0x12, 0x12 }, "Printed successfully", askedReady + textTicketBytes + " 10 04 01" },
        { "paper near end (n=4 bits 2, 3)", { 0x12, 0x12, 0x12, 0x1E }, "Printed successfully", askedReady + textTicketBytes + " 10 04 01" },
        { "stopped at paper end (n=2 bit 5)", { 0x1A, 0x32, 0x12, 0x12 }, "Failed to print: the printer reports: paper out", askedEveryCause },
        { "cover open (n=2 bit 2)", { 0x1A, 0x16, 0x12, 0x12 }, "Failed to print: the printer reports: cover open", askedEveryCause },
        { "autocutter error (n=3 bit 3)", { 0x1A, 0x52, 0x1A, 0x12 }, "Failed to print: the printer reports: autocutter error",
            askedEveryCause },
        { "cover open and paper out", { 0x1A, 0x36, 0x12, 0x72 }, "Failed to print: the printer reports: cover open, paper out",
            askedEveryCause },
        { "offline without a cause", { 0x1A, 0x12, 0x12, 0x12 }, "Failed to print: the printer reports: offline", askedEveryCause },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        setup.printer.setStatusAnswers(FakeNetworkPrinter::answering(cases[i].answers));
        EXPECT_EQ(setup.print(textTicketBody), status(cases[i].status)) << cases[i].name;
        ASSERT_TRUE(setup.printer.waitForClosed(i + 1)) << cases[i].name;
        EXPECT_EQ(setup.printer.connections().at(i), hex(cases[i].bytes)) << cases[i].name;
    }
}

TEST(PrintRoute, APrinterThatNeverAnswersPrintsAndIsNotAskedAgain)
{
    // No status answers: the fake says nothing, as many adapters do.
    NetworkBridge setup;
    std::size_t const asked = SilentPrinters::defaultSilentJobs;
    for (std::size_t i = 0; i < asked + 2; ++i) {
        EXPECT_EQ(setup.print(textTicketBody), status("Printed successfully"));
        ASSERT_TRUE(setup.printer.waitForClosed(i + 1));
    }
    auto const connections = setup.printer.connections();
    // One unanswered question may be a busy printer: it is asked until it stayed silent through several jobs.
    for (std::size_t i = 0; i < asked; ++i)
        EXPECT_EQ(connections.at(i), hex("10 04 01 " + textTicketBytes)) << i;
    // Remembered as silent: the next tickets go out without a question to wait on.
    EXPECT_EQ(connections.at(asked), hex(textTicketBytes));
    EXPECT_EQ(connections.at(asked + 1), hex(textTicketBytes));
}

TEST(PrintRoute, TwoTicketsAtOnceForAPrinterThatServesOneConnectionBothPrint)
{
    NetworkBridge setup(FakeNetworkPrinter::Mode::OneAtATime);
    setup.printer.setStatusAnswers(FakeNetworkPrinter::answering({ 0x12, 0x12, 0x12, 0x12 }));
    auto first = std::async(std::launch::async, [&] { return setup.print(textTicketBody); });
    auto second = std::async(std::launch::async, [&] { return setup.print(textTicketBody); });
    // The one kept waiting cannot answer: that is silence, not a refusal.
    EXPECT_EQ(first.get(), status("Printed successfully"));
    EXPECT_EQ(second.get(), status("Printed successfully"));
    ASSERT_TRUE(setup.printer.waitForClosed(2));
    auto const ticket = hex(textTicketBytes);
    for (auto const& bytes : setup.printer.connections())
        EXPECT_NE(std::search(bytes.begin(), bytes.end(), ticket.begin(), ticket.end()), bytes.end())
            << "each connection holds the whole ticket";
}

TEST(PrintRoute, ATicketThePrinterDoesNotTakeIsAFailureAndIsDropped)
{
    // A printer that never reads, with a receive buffer of a few KiB as real
    // ones have, and a ticket well beyond it.
    NetworkBridge setup(FakeNetworkPrinter::Mode::StopReading);
    std::string const longText(64 * 1024, 'x');
    std::string const body = R"({"ticket_data":[{"type":"text","text":")" + longText
        + R"("}],"connection_type":"network","ip_address":"127.0.0.1"})";

    EXPECT_EQ(setup.print(body), status("Failed to print: the printer did not take the whole ticket within 5 s"));

    // The connection was reset with the rest of the ticket still queued: once
    // the printer reads again, nothing beyond what it had taken arrives.
    setup.printer.startReading();
    ASSERT_TRUE(setup.printer.waitForClosed(1));
    auto const received = setup.printer.connections().at(0);
    auto const start = hex("10 04 01  1B 40 1B 74 13");
    ASSERT_GE(received.size(), start.size());
    EXPECT_TRUE(std::equal(start.begin(), start.end(), received.begin()));
    EXPECT_LT(received.size(), 32 * 1024u);
}

TEST(PrintRoute, WithoutAnAddressTheDefaultPrinterIsAsked)
{
    FakeNetworkPrinter printer;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::uint16_t>> asked;
    auto config = testConfig();
    config.transports = loopbackTransports();
    // Stands in for the default host: records what was asked, prints to the loopback fake.
    config.transports.openNetwork = [&](std::string const& host, std::uint16_t port, std::optional<std::chrono::milliseconds> timeout) {
        std::lock_guard lock(mutex);
        asked.emplace_back(host, port);
        return systemTransports().openNetwork("127.0.0.1", printer.port(), timeout);
    };
    TestBridge bridge(config);
    HttpClient client(bridge.port());
    EXPECT_EQ(client.postJson("/print", R"({"ticket_data":[],"connection_type":"NETWORK","ip_address":null})").body,
        status("Printed successfully"));
    std::lock_guard lock(mutex);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], std::make_pair(std::string("192.168.1.220"), std::uint16_t(9100)));
}

TEST(PrintRoute, OutcomesAreToldInTheStatus)
{
    FakeImageServer images;
    auto config = testConfig();
    config.transports = loopbackTransports();
    config.networkPrinterPort = FakeNetworkPrinter::refusingPort();
    // No USB printer, serial port or installed printer on this machine's test bed.
    config.transports.openUsb = [](std::uint16_t, std::uint16_t) -> SinkResult {
        return std::unexpected(DeviceError::io("USB device not found"));
    };
    config.transports.findSerialPort = [](std::uint16_t, std::uint16_t) { return std::optional<std::string>(); };
    config.transports.listInstalledPrinters = [] {
        return std::expected<std::vector<WindowsPrinter>, DeviceError>(std::vector<WindowsPrinter> {});
    };
    TestBridge bridge(config);
    HttpClient client(bridge.port());

    struct Case {
        std::string body;
        std::string status;
    };
    std::vector<Case> const cases = {
        { R"({"ticket_data":[],"connection_type":"usb"})", "Failed to print: Missing vendor_id for USB connection" },
        { R"({"ticket_data":[],"connection_type":"usb","product_id":1})", "Failed to print: Missing vendor_id for USB connection" },
        { R"({"ticket_data":[],"connection_type":"Usb","vendor_id":1208})", "Failed to print: Missing product_id for USB connection" },
        { R"({"ticket_data":[],"connection_type":"serial"})", "Failed to print: Invalid connection type" },
        { R"({"ticket_data":[],"connection_type":""})", "Failed to print: Invalid connection type" },
        { R"({"ticket_data":[],"connection_type":"network","ip_address":"127.0.0.1"})", "Failed to print: Failed to open network driver" },
        { R"({"ticket_data":[],"connection_type":"usb","vendor_id":1208,"product_id":3605})",
            "Failed to print: USB failed and no Windows printer available: IO error: USB device not found" },
        // Images are resolved first, whatever the connection type.
        { R"({"ticket_data":[{"type":"image","url":")" + images.url("/nothing-here.png") + R"("}],"connection_type":"bogus"})",
            "Failed to print: Failed to load image" },
        { R"({"ticket_data":[{"type":"image"}],"connection_type":"bogus"})",
            "Failed to print: Image element must have either url or base64_data" },
        { R"({"ticket_data":[{"type":"qrCode","content":")" + std::string(7090, 'x')
                + R"("}],"connection_type":"network","ip_address":"127.0.0.1"})",
            "Failed to print: Failed to open network driver" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(client.postJson("/print", c.body).body, status(c.status)) << c.body.substr(0, 120);
}

TEST(PrintRoute, ConcurrentTicketsNeverMix)
{
    NetworkBridge setup;
    std::string const picture = encodeBase64(tenByTwoPng());
    auto before = openFileDescriptors();

    constexpr int clients = 32;
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < clients; ++i) {
        replies.push_back(std::async(std::launch::async, [&, i] {
            std::string body = R"({"ticket_data":[{"type":"text","text":"ticket )" + std::to_string(i)
                + R"("},{"type":"image","base64_data":")" + picture + R"("},{"type":"qrCode","content":")"
                + std::string(static_cast<std::size_t>(100 + i * 50), 'q') + R"("}],"connection_type":"network","ip_address":"127.0.0.1"})";
            return setup.print(body);
        }));
    }
    for (auto& reply : replies)
        EXPECT_EQ(reply.get(), status("Printed successfully"));
    ASSERT_TRUE(setup.printer.waitForClosed(clients));

    // Each connection holds exactly one whole ticket: its own text, its own
    // QR length, the picture, and one cut at the very end.
    std::set<int> seen;
    auto const raster = hex("1D 76 30 00 02 00 02 00 FF C0 80 00");
    auto const cut = hex("1D 56 41 00");
    for (auto const& bytes : setup.printer.connections()) {
        std::string text(bytes.begin(), bytes.end());
        auto at = text.find("ticket ");
        ASSERT_NE(at, std::string::npos);
        int id = std::stoi(text.substr(at + 7));
        seen.insert(id);
        EXPECT_EQ(text.find("ticket ", at + 1), std::string::npos);
        EXPECT_NE(text.find(std::string(static_cast<std::size_t>(100 + id * 50), 'q')), std::string::npos);
        EXPECT_NE(text.find(std::string(raster.begin(), raster.end())), std::string::npos);
        EXPECT_TRUE(text.ends_with(std::string(cut.begin(), cut.end())));
        EXPECT_EQ(text.find(std::string(cut.begin(), cut.end())), text.size() - 4);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(clients));
    // Nothing of the jobs stays open once they have answered. The bridge
    // closes its side of a client's connection when it sees the client go,
    // which may come a moment after the reply: wait for it, within a bound.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (openFileDescriptors() > before + 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(openFileDescriptors(), before + 2);
}

TEST(PrintRoute, ASlowPictureHoldsNoServerThread)
{
    FakeImageServer images;
    images.set("/slow.png", { 200, "image/png", "", true });
    auto config = testConfig();
    config.imageDownloads = { std::chrono::milliseconds(500), std::chrono::seconds(3) };
    TestBridge bridge(config, 2);

    // More stalled downloads than the server has threads.
    std::vector<std::future<std::string>> stalled;
    for (int i = 0; i < 4; ++i) {
        stalled.push_back(std::async(std::launch::async, [&] {
            HttpClient client(bridge.port());
            return client
                .postJson("/print",
                    R"({"ticket_data":[{"type":"image","url":")" + images.url("/slow.png") + R"("}],"connection_type":"network"})")
                .body;
        }));
    }
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (images.requests("/slow.png") < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(images.requests("/slow.png"), 4u);

    HttpClient client(bridge.port(), std::chrono::seconds(1));
    EXPECT_EQ(client.send("GET", "/").body, "server is running!");
    for (auto& reply : stalled)
        EXPECT_EQ(reply.get(), status("Failed to print: Failed to send request"));
}

namespace {

// A loopback listener whose accept queue is full and never drained. The
// kernel drops further SYNs, so a connect to it hangs the way one to a
// printer that has dropped off the network does (about two minutes of
// retries), without sending anything beyond this machine.
class SilentListener {
public:
    SilentListener()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 0) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        // Connect until one is left waiting for its handshake past the first
        // SYN retry (1 s): then the queue is full and SYNs are dropped.
        for (int i = 0; i < 16 && !m_hangs; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            m_fillers.push_back(fd);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno != EINPROGRESS)
                continue;
            pollfd connected { fd, POLLOUT, 0 };
            m_hangs = ::poll(&connected, 1, 1500) == 0;
        }
    }

    ~SilentListener() { close(); }

    // True when a connect to the port is known to hang.
    bool connectsHang() const { return m_hangs; }
    std::uint16_t port() const { return m_port; }

    // Hanging connects are refused at their next SYN retry.
    void close()
    {
        for (int fd : m_fillers)
            ::close(fd);
        m_fillers.clear();
        if (m_listener >= 0)
            ::close(m_listener);
        m_listener = -1;
    }

private:
    int m_listener { -1 };
    std::uint16_t m_port {};
    std::vector<int> m_fillers;
    bool m_hangs { false };
};

}

TEST(PrintRoute, HungJobsLeaveEveryOtherRequestAnswering)
{
    FakeNetworkPrinter printer;
    SilentListener silent;
    ASSERT_TRUE(silent.connectsHang()) << "could not make a connect hang on loopback";
    std::optional<FakeImageServer> images(std::in_place);
    images->set("/never.png", { 200, "image/png", "", true });

    std::atomic<int> silentConnects { 0 };
    std::atomic<int> listings { 0 };
    auto config = testConfig();
    // 127.0.0.2 stands for a printer that has dropped off the network; any
    // other address for one that works.
    config.transports.openNetwork = [&, open = config.transports.openNetwork](
                                        std::string const& host, std::uint16_t, std::optional<std::chrono::milliseconds> timeout) {
        if (host == "127.0.0.2") {
            ++silentConnects;
            return open("127.0.0.1", silent.port(), timeout);
        }
        return open(host, printer.port(), timeout);
    };
    config.listUsbPrinters = [&] {
        ++listings;
        return UsbPrinterList { { UsbPrinter { 1, 4, "0x04b8", "0x0e15", "EPSON", "TM-T20II", "X123" } } };
    };
    TestBridge bridge(config);

    // 32 tickets for the silent printer and 32 whose picture never arrives;
    // their clients wait without reading.
    namespace asio = boost::asio;
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> waiting;
    // However the test ends, the hung jobs are let go before the bridge's
    // runtime stops and waits for them: the picture server goes away, and the
    // silent printer refuses the connects' next SYN retry.
    struct LetGo {
        std::function<void()> release;
        ~LetGo() { release(); }
    } letGo { [&] {
        waiting.clear();
        images.reset();
        silent.close();
    } };
    auto post = [&](std::string const& body) {
        waiting.emplace_back(io);
        waiting.back().connect({ asio::ip::make_address("127.0.0.1"), bridge.port() });
        std::string request = "POST /print HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port())
            + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        asio::write(waiting.back(), asio::buffer(request));
    };
    for (int i = 0; i < 32; ++i) {
        post(R"({"ticket_data":[{"type":"text","text":"lost"}],"connection_type":"network","ip_address":"127.0.0.2"})");
        post(R"({"ticket_data":[{"type":"image","url":")" + images->url("/never.png")
            + R"("}],"connection_type":"network","ip_address":"127.0.0.1"})");
    }
    ASSERT_TRUE(pollUntil([&] { return silentConnects == 32 && images->requests("/never.png") == 32; }, std::chrono::seconds(20)))
        << silentConnects << " connects and " << images->requests("/never.png") << " downloads hanging";

    HttpClient client(bridge.port(), std::chrono::seconds(5));
    EXPECT_EQ(client.send("GET", "/").body, "server is running!");
    auto listing = client.send("GET", "/usb-printers");
    EXPECT_NE(listing.body.find("TM-T20II"), std::string::npos) << listing.body;
    EXPECT_EQ(listings, 1);
    EXPECT_EQ(
        client
            .postJson("/print", R"({"ticket_data":[{"type":"text","text":"Mesa 2"}],"connection_type":"network","ip_address":"127.0.0.1"})")
            .body,
        status("Printed successfully"));
    ASSERT_TRUE(printer.waitForClosed(1));
}
