/*
 * Plays a TCP printer on loopback: an acceptor thread takes connections, gives each one an entry
 * in m_connections and has serve() read it, on a worker thread or, for OneAtATime, on the acceptor
 * itself. serve() records what arrives, sends echoes and status answers, and finally stores how
 * the connection ended. m_mutex guards the entries, the answers and the quirks, and m_changed
 * wakes waitForClosed(). Answers and quirks are copied when serving starts, so a test sets them
 * before it connects. The loops poll in short slices, because m_stopping is how the destructor
 * ends them.
 */
#include "FakeNetworkPrinter.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace pexolin::test {

namespace {

// The longest a poll waits before its loop looks at m_stopping again, so it also bounds how long
// an idle connection delays the shutdown.
constexpr int pollSliceMs = 50;

int loopbackListener(std::uint16_t& port, int receiveBuffer)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("FakeNetworkPrinter: socket failed");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set on the listener so that accepted sockets advertise a small window from the start.
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        throw std::runtime_error("FakeNetworkPrinter: bind/listen failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Waits one slice at most. A hang-up or socket error also counts as readable, so the recv that
// follows gets to report it.
bool readable(int fd)
{
    pollfd pfd { fd, POLLIN, 0 };
    return ::poll(&pfd, 1, pollSliceMs) > 0;
}

}

FakeNetworkPrinter::FakeNetworkPrinter(Mode mode, std::size_t resetAfter)
    : m_mode(mode)
    , m_resetAfter(resetAfter)
{
    // The port is bound and listening before the thread starts, so a client may connect as soon as
    // the constructor returns.
    m_listener = loopbackListener(m_port, mode == Mode::StopReading ? 1024 : 0);
    m_acceptor = std::thread([this] { acceptLoop(); });
}

FakeNetworkPrinter::~FakeNetworkPrinter()
{
    m_stopping = true;
    // The acceptor goes first, since it adds to m_workers and polls the listener; only then can
    // the workers be joined and the listener closed.
    m_acceptor.join();
    for (auto& worker : m_workers)
        worker.thread.join();
    ::close(m_listener);
}

std::uint16_t FakeNetworkPrinter::refusingPort()
{
    // A socket bound to the port that never listens: the kernel answers a
    // connect with RST at once. It stays open until the test program ends, so
    // no other test running beside this one can be handed the port and make a
    // refused connection succeed after all.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("FakeNetworkPrinter: cannot hold a refusing port");
    static std::mutex heldMutex;
    static std::vector<int> held;
    std::lock_guard lock(heldMutex);
    held.push_back(fd);
    return ntohs(address.sin_port);
}

void FakeNetworkPrinter::acceptLoop()
{
    while (!m_stopping) {
        if (!readable(m_listener))
            continue;
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // An index and not a reference, because m_connections may reallocate when a later
        // connection is added while this one is served.
        std::size_t index;
        {
            std::lock_guard lock(m_mutex);
            index = m_connections.size();
            m_connections.emplace_back();
            m_changed.notify_all();
        }
        if (m_mode == Mode::OneAtATime) {
            serve(fd, index);
            continue;
        }
        // Only this thread touches m_workers until the destructor joins it.
        // Finished workers are joined here so that long load runs do not pile up threads.
        std::erase_if(m_workers, [](Worker& worker) {
            if (!*worker.done)
                return false;
            worker.thread.join();
            return true;
        });
        // Shared, since the Worker moves when m_workers grows or is pruned, while the thread still
        // has to reach its flag.
        auto done = std::make_shared<std::atomic<bool>>(false);
        m_workers.push_back({ std::thread([this, fd, index, done] {
                                 serve(fd, index);
                                 *done = true;
                             }),
            done });
    }
}

void FakeNetworkPrinter::startReading()
{
    m_reading = true;
}

void FakeNetworkPrinter::setStatusAnswers(StatusAnswers answers)
{
    std::lock_guard lock(m_mutex);
    m_statusAnswers = std::move(answers);
}

FakeNetworkPrinter::StatusAnswers FakeNetworkPrinter::statusAnswers() const
{
    std::lock_guard lock(m_mutex);
    return m_statusAnswers;
}

void FakeNetworkPrinter::setQuirks(Quirks quirks)
{
    std::lock_guard lock(m_mutex);
    // Accepted sockets inherit this size, so it affects later connections. With 0 the listener
    // keeps the size it had, such as the 1024 of StopReading.
    if (quirks.receiveBuffer > 0)
        ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &quirks.receiveBuffer, sizeof quirks.receiveBuffer);
    m_quirks = std::move(quirks);
}

std::vector<FakeNetworkPrinter::Ending> FakeNetworkPrinter::endings() const
{
    std::lock_guard lock(m_mutex);
    std::vector<Ending> all;
    for (auto const& connection : m_connections)
        all.push_back(connection.ending);
    return all;
}

// A connection that has not sent anything yet has the clock's epoch here.
std::vector<std::chrono::steady_clock::time_point> FakeNetworkPrinter::lastReads() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::chrono::steady_clock::time_point> all;
    for (auto const& connection : m_connections)
        all.push_back(connection.lastRead);
    return all;
}

void FakeNetworkPrinter::serve(int fd, std::size_t index)
{
    // Fixed for the whole connection. Copies also let the callback run without m_mutex, so it may
    // call the fake's own methods.
    StatusAnswers const answers = statusAnswers();
    Quirks const quirks = [&] {
        std::lock_guard lock(m_mutex);
        return m_quirks;
    }();
    Ending ending = Ending::ByPrinter;
    bool automaticStatusSent = quirks.automaticStatus.empty();
    // The last bytes of the previous read, so a query split across reads is still seen.
    std::vector<std::uint8_t> tail;
    bool hangUp = false;
    std::uint8_t buffer[65536];
    std::size_t received = 0;
    bool const stopped = m_mode == Mode::StopReading;
    while (!m_stopping) {
        // Checked before reading, so a limit of 0 resets the connection without recording a byte.
        if (m_mode == Mode::ResetMidWrite && received >= m_resetAfter) {
            // Linger 0: close() sends RST instead of FIN.
            linger abort { 1, 0 };
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            break;
        }
        if (stopped && !m_reading) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pollSliceMs));
            continue;
        }
        if (!readable(fd))
            continue;
        // With a limit of 100 and 60 bytes received, at most 40 are read, so received never passes
        // the limit and the subtraction cannot wrap.
        std::size_t want = sizeof buffer;
        if (m_mode == Mode::ResetMidWrite)
            want = std::min(want, m_resetAfter - received);
        if (quirks.readChunk > 0)
            want = std::min(want, quirks.readChunk);
        ssize_t n = ::recv(fd, buffer, want, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // End of stream alone does not tell a close from a reset, so a pending socket error
        // decides.
        if (n == 0) {
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            ending = error == 0 ? Ending::Orderly : Ending::Reset;
            break;
        }
        if (n < 0) {
            ending = errno == ECONNRESET ? Ending::Reset : Ending::ByPrinter;
            break;
        }
        received += static_cast<std::size_t>(n);
        {
            std::lock_guard lock(m_mutex);
            auto& connection = m_connections[index];
            connection.bytes.insert(connection.bytes.end(), buffer, buffer + n);
            connection.lastRead = std::chrono::steady_clock::now();
        }
        if (quirks.echo)
            ::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        // This point is reached after a read, so even a threshold of 0 sends nothing until the
        // client's first bytes have come.
        if (!automaticStatusSent && received >= quirks.automaticStatusAfter) {
            ::send(fd, quirks.automaticStatus.data(), quirks.automaticStatus.size(), MSG_NOSIGNAL);
            automaticStatusSent = true;
        }
        if (quirks.readPause.count() > 0)
            std::this_thread::sleep_for(quirks.readPause);
        if (!answers)
            continue;
        // A query 10 04 01 read as 10 04 and then 01 gives fresh = 2; at i = 0 its last byte has
        // index 2, which is new, so it is answered now. The next read has 04 01 in front and does
        // not answer it again.
        std::vector<std::uint8_t> seen = tail;
        std::size_t const fresh = seen.size();
        seen.insert(seen.end(), buffer, buffer + n);
        for (std::size_t i = 0; i + 2 < seen.size(); ++i) {
            // Queries that end within the new bytes only: the tail's were answered already.
            if (seen[i] != 0x10 || seen[i + 1] != 0x04 || i + 2 < fresh)
                continue;
            auto reply = answers(seen[i + 2]);
            if (!reply) {
                hangUp = true;
                break;
            }
            if (quirks.answerDelay.count() > 0)
                std::this_thread::sleep_for(quirks.answerDelay);
            if (!reply->empty())
                ::send(fd, reply->data(), reply->size(), MSG_NOSIGNAL);
        }
        if (hangUp)
            break;
        // Two bytes are the most an unfinished three-byte query can have left behind; a shorter
        // input is kept whole.
        tail.assign(seen.end() - std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(seen.size())), seen.end());
    }
    ::close(fd);
    // Marked after close(), so whoever waitForClosed() wakes finds the socket already closed on
    // this side.
    std::lock_guard lock(m_mutex);
    m_connections[index].closed = true;
    m_connections[index].ending = ending;
    m_changed.notify_all();
}

std::vector<std::vector<std::uint8_t>> FakeNetworkPrinter::connections() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::vector<std::uint8_t>> all;
    for (auto const& connection : m_connections)
        all.push_back(connection.bytes);
    return all;
}

// Counts the connections serve() has finished with, whichever side ended them, over the fake's
// whole life. It returns at once when enough are closed already.
bool FakeNetworkPrinter::waitForClosed(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        std::size_t closed = 0;
        for (auto const& connection : m_connections)
            closed += connection.closed ? 1 : 0;
        return closed >= count;
    });
}

std::size_t FakeNetworkPrinter::acceptedCount() const
{
    std::lock_guard lock(m_mutex);
    return m_connections.size();
}

}
