#include "NetworkPrinterSink.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pexolin {

namespace {

std::expected<std::unique_ptr<NetworkPrinterSink>, DeviceError> noSink(DeviceError error)
{
    return std::unexpected(std::move(error));
}

bool isDecimalOctet(std::string_view part)
{
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0'))
        return false;
    if (!std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return std::stoi(std::string(part)) <= 255;
}

// The shapes of an IP literal: four decimal octets without leading zeros
// (the systems' numeric lookup also takes "127.1" and octal, which nobody
// means by a printer's address), or IPv6 text (hex digits and colons, maybe
// an IPv4 tail, no zone), whose details the system checks.
bool looksLikeIpLiteral(std::string_view host)
{
    if (host.find(':') != std::string_view::npos)
        return std::ranges::all_of(host, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; });
    int parts = 0;
    for (std::size_t start = 0;; ++parts) {
        auto const dot = host.find('.', start);
        if (!isDecimalOctet(host.substr(start, dot - start)))
            return false;
        if (dot == std::string_view::npos)
            return parts == 3;
        start = dot + 1;
    }
}

// The connections on their way to closing, read by one thread for the whole
// process: a job's thread hands its connection over and goes on, and no
// thread of the blocking pool waits out a printer that is slow to close.
class ClosingConnections {
public:
    static ClosingConnections& process()
    {
        static ClosingConnections closing;
        return closing;
    }

    ClosingConnections(ClosingConnections const&) = delete;
    ClosingConnections& operator=(ClosingConnections const&) = delete;

    ~ClosingConnections()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        if (m_reader.joinable())
            m_reader.join();
    }

    void add(std::unique_ptr<NetworkSocket> socket, PrinterSink::LateInput heard, std::chrono::milliseconds bound)
    {
        {
            std::lock_guard lock(m_mutex);
            m_arrived.push_back({ std::move(socket), std::move(heard), std::chrono::steady_clock::now() + bound });
            if (!m_reader.joinable())
                m_reader = std::thread([this] { run(); });
        }
        m_changed.notify_all();
    }

private:
    ClosingConnections() = default;

    struct Closing {
        std::unique_ptr<NetworkSocket> socket;
        PrinterSink::LateInput heard;
        std::chrono::steady_clock::time_point deadline;
    };

    // Reads what has arrived; true once the connection is done with.
    static bool readOn(Closing& closing)
    {
        std::array<std::uint8_t, 512> buffer {};
        // Bounded per round, so one chatty printer cannot hold up the others.
        for (int reads = 0; reads < 64; ++reads) {
            auto const readable = closing.socket->waitReadable(std::chrono::milliseconds::zero());
            if (!readable)
                return true;
            if (!*readable)
                break;
            auto const got = closing.socket->receive(buffer);
            if (!got)
                return true;
            if (!*got)
                break;
            if (**got == 0)
                return true;
            if (closing.heard)
                closing.heard(Bytes(buffer.data(), std::min(**got, buffer.size())));
        }
        return std::chrono::steady_clock::now() >= closing.deadline;
    }

    void run()
    {
        // A few milliseconds between rounds: what is read here is only ever late.
        constexpr auto round = std::chrono::milliseconds(5);
        std::vector<Closing> active;
        for (;;) {
            {
                std::unique_lock lock(m_mutex);
                if (active.empty())
                    m_changed.wait(lock, [&] { return m_stopping || !m_arrived.empty(); });
                else
                    m_changed.wait_for(lock, round, [&] { return m_stopping; });
                if (m_stopping)
                    return;
                std::ranges::move(m_arrived, std::back_inserter(active));
                m_arrived.clear();
            }
            std::erase_if(active, [](Closing& closing) { return readOn(closing); });
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Closing> m_arrived;
    bool m_stopping { false };
    std::thread m_reader;
};

}

NetworkPrinterSink::NetworkPrinterSink(
    std::unique_ptr<NetworkSocket> socket, std::string host, std::uint16_t port, std::chrono::milliseconds writeTimeout)
    : m_socket(std::move(socket))
    , m_host(std::move(host))
    , m_writeTimeout(writeTimeout)
    , m_port(port)
{
}

NetworkPrinterSink::~NetworkPrinterSink()
{
    if (m_lateInput && !m_pending.empty()) {
        std::vector<std::uint8_t> const unread(m_pending.begin(), m_pending.end());
        m_lateInput(unread);
    }
    // A failed connection resets as it goes (see failed()).
    if (m_failed || !m_socket->shutdownSending())
        return;
    ClosingConnections::process().add(std::move(m_socket), std::move(m_lateInput), closeBound);
}

std::unique_ptr<NetworkPrinterSink> NetworkPrinterSink::over(
    std::unique_ptr<NetworkSocket> socket, std::string host, std::uint16_t port, std::chrono::milliseconds writeTimeout)
{
    return std::unique_ptr<NetworkPrinterSink>(new NetworkPrinterSink(std::move(socket), std::move(host), port, writeTimeout));
}

std::expected<std::unique_ptr<NetworkPrinterSink>, DeviceError> NetworkPrinterSink::open(
    std::string const& host, std::uint16_t port, std::optional<std::chrono::milliseconds> connectTimeout)
{
    if (connectTimeout) {
        // Only a literal is accepted here: a name lookup has no time limit of
        // its own and would defeat the caller's bound.
        if (!looksLikeIpLiteral(host))
            return noSink(DeviceError::io("invalid IP address syntax"));
        auto const addresses = NetworkSocket::resolve(host, port, NetworkSocket::Lookup::LiteralsOnly);
        if (!addresses)
            return noSink(DeviceError::io("invalid IP address syntax"));
        auto socket = NetworkSocket::connect(addresses->front(), connectTimeout);
        if (!socket)
            return noSink(socket.error());
        return over(std::move(*socket), host, port, *connectTimeout);
    }

    auto const addresses = NetworkSocket::resolve(host, port, NetworkSocket::Lookup::Names);
    if (!addresses)
        return noSink(addresses.error());
    std::optional<DeviceError> lastError;
    for (auto const& address : *addresses) {
        auto socket = NetworkSocket::connect(address, std::nullopt);
        if (socket)
            return over(std::move(*socket), host, port, defaultWriteTimeout);
        lastError = socket.error();
    }
    return noSink(lastError.value_or(DeviceError::io("no address to connect to")));
}

std::unexpected<DeviceError> NetworkPrinterSink::failed(DeviceError error)
{
    m_socket->abortOnClose();
    m_failed = true;
    return std::unexpected(std::move(error));
}

std::expected<void, DeviceError> NetworkPrinterSink::write(Bytes bytes)
{
    // Set again before every write: the bound is per stalled send, and this
    // keeps the guarantee local to the write.
    if (auto set = m_socket->setSendTimeout(m_writeTimeout); !set)
        return set;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        auto const taken = m_socket->send(bytes.subspan(sent));
        if (!taken) {
            // The send time-out ran out: the printer's buffer stayed full.
            if (taken.error().kind == DeviceError::Kind::Stalled)
                return failed(DeviceError::stalled(notTakenMessage()));
            return failed(taken.error());
        }
        sent += std::min(*taken, bytes.size() - sent);
    }
    return {};
}

std::expected<void, DeviceError> NetworkPrinterSink::flush()
{
    // Every byte is already with the system; this lets the last, partly
    // filled segment leave now. Closing the socket does the same for callers
    // that never flush (the drawer pulse).
    m_socket->pushPartialSegment();

    // A printer that reads slowly keeps the unacknowledged count shrinking;
    // one that stopped keeps it still, and only that gives up after the write
    // time-out.
    auto stallDeadline = std::chrono::steady_clock::now() + m_writeTimeout;
    std::optional<std::uint64_t> lastLeft;
    auto lastMoved = std::chrono::steady_clock::now();
    auto slice = std::chrono::milliseconds(1);
    for (;;) {
        auto const left = m_socket->unacknowledged();
        if (!left)
            return failed(left.error());
        // Where the system cannot tell (Wine, Windows before 10 1703), bytes
        // handed to it count as taken, as writes do.
        if (!*left || **left == 0)
            return {};
        auto const now = std::chrono::steady_clock::now();
        bool const moving = !lastLeft || **left < *lastLeft;
        if (moving)
            stallDeadline = now + m_writeTimeout;
        else if (now >= stallDeadline)
            return failed(DeviceError::stalled(notTakenMessage()));
        lastLeft = **left;
        // No event tells that the last byte was acknowledged. A printer that
        // answers a query sends the acknowledgement with its answer, so input
        // wakes the wait at once; otherwise the count is looked at every
        // millisecond while the printer took bytes lately (one reading at a
        // print head's pace pauses between its reads), less often once it
        // has stood still for a while.
        if (moving)
            lastMoved = now;
        slice = now - lastMoved < std::chrono::milliseconds(200) ? std::chrono::milliseconds(1)
                                                                 : std::min(slice * 2, std::chrono::milliseconds(50));
        auto const wait = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(stallDeadline - now));
        if (auto intact = m_socket->waitForBreak(std::max(wait, std::chrono::milliseconds(0)), !m_inputEnded); !intact)
            return failed(intact.error());
        if (auto taken = takeInput(); !taken)
            return failed(taken.error());
    }
}

std::expected<void, DeviceError> NetworkPrinterSink::takeInput()
{
    // Bounded: a printer that echoes a long ticket keeps only its end, which
    // is all a reader after the flush looks for.
    constexpr std::size_t keep = 64 * 1024;
    while (!m_inputEnded) {
        auto const readable = m_socket->waitReadable(std::chrono::milliseconds::zero());
        if (!readable)
            return std::unexpected(readable.error());
        if (!*readable)
            return {};
        std::array<std::uint8_t, 4096> buffer {};
        auto const got = m_socket->receive(buffer);
        if (!got)
            return std::unexpected(got.error());
        if (!*got)
            return {};
        if (**got == 0) {
            m_inputEnded = true;
            return {};
        }
        m_pending.insert(m_pending.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min(**got, buffer.size())));
        if (m_pending.size() > keep)
            m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(m_pending.size() - keep));
    }
    return {};
}

std::expected<std::size_t, DeviceError> NetworkPrinterSink::read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout)
{
    if (!m_pending.empty()) {
        auto const n = std::min(buffer.size(), m_pending.size());
        std::copy_n(m_pending.begin(), n, buffer.begin());
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    if (m_inputEnded)
        return std::unexpected(DeviceError::io("the printer closed the connection"));
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto const readable = m_socket->waitReadable(std::max(left, std::chrono::milliseconds(0)));
        if (!readable)
            return std::unexpected(readable.error());
        if (!*readable)
            return 0;
        auto const got = m_socket->receive(buffer);
        if (!got)
            return std::unexpected(got.error());
        if (!*got) {
            // Woken for nothing: wait on for what time is left.
            if (std::chrono::steady_clock::now() >= deadline)
                return 0;
            continue;
        }
        if (**got == 0)
            return std::unexpected(DeviceError::io("the printer closed the connection"));
        return std::min(**got, buffer.size());
    }
}

}
