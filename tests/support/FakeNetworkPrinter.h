#pragma once

// A network printer on 127.0.0.1 (ephemeral port) that records every
// connection's bytes, for tests of anything that prints over TCP.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pexolin::test {

class FakeNetworkPrinter {
public:
    enum class Mode {
        // Reads and records everything until the client closes.
        Record,
        // Accepts but never reads, with a tiny receive buffer, so a client's
        // send stalls as soon as the socket buffers are full.
        StopReading,
        // Records `resetAfter` bytes, then aborts the connection (RST).
        ResetMidWrite,
        // As Record, but serves one connection at a time, in order of
        // arrival, as many port-9100 interfaces do: the next one waits in
        // the listen queue (its bytes in its socket buffer, nothing
        // answered) until the one being served is closed.
        OneAtATime,
    };

    explicit FakeNetworkPrinter(Mode mode = Mode::Record, std::size_t resetAfter = 0);
    ~FakeNetworkPrinter();
    FakeNetworkPrinter(FakeNetworkPrinter const&) = delete;
    FakeNetworkPrinter& operator=(FakeNetworkPrinter const&) = delete;

    std::uint16_t port() const { return m_port; }

    // How the printer answers the real-time status query DLE EOT n (10 04 n)
    // in Record mode: the bytes to send back (none: it stays silent), or
    // nullopt to close the connection instead. Without answers it never replies.
    using StatusAnswers = std::function<std::optional<std::vector<std::uint8_t>>(std::uint8_t n)>;
    void setStatusAnswers(StatusAnswers answers);
    // Answers DLE EOT n (n = 1 to 4) with the one byte answers[n - 1], and any
    // other n with nothing.
    static StatusAnswers answering(std::array<std::uint8_t, 4> answers)
    {
        return [answers](std::uint8_t n) -> std::optional<std::vector<std::uint8_t>> {
            if (n < 1 || n > 4)
                return std::vector<std::uint8_t> {};
            return std::vector<std::uint8_t> { answers[n - 1] };
        };
    }

    // How a real printer departs from answering at once, in Record and
    // OneAtATime modes. Set before the connections it is meant for.
    struct Quirks {
        // Waits this long before each status answer, reading nothing meanwhile.
        std::chrono::milliseconds answerDelay { 0 };
        // Sends every byte it reads straight back, as some interfaces do.
        bool echo { false };
        // Sends this automatic status block once, after the connection's
        // first `automaticStatusAfter` bytes (empty: none).
        std::vector<std::uint8_t> automaticStatus;
        std::size_t automaticStatusAfter { 0 };
        // Its receive buffer (0: the system's) and how fast it reads: at most
        // `readChunk` bytes every `readPause` (0: as fast as they come).
        int receiveBuffer { 0 };
        std::size_t readChunk { 0 };
        std::chrono::microseconds readPause { 0 };
    };
    void setQuirks(Quirks quirks);

    // How each connection ended on the printer's side, in order of acceptance.
    enum class Ending {
        Open,
        // The client closed in order: end of stream and no error pending.
        Orderly,
        // The client reset the connection.
        Reset,
        // The printer closed it (hang-up, reset mode, shutdown of the fake).
        ByPrinter,
    };
    std::vector<Ending> endings() const;
    // When the printer read the last byte of each connection.
    std::vector<std::chrono::steady_clock::time_point> lastReads() const;

    // In StopReading mode: from now on reads and records what is left of
    // each connection, until its client closes or resets it.
    void startReading();

    // The bytes of each connection so far, in order of acceptance.
    std::vector<std::vector<std::uint8_t>> connections() const;
    // All connections' bytes as separate records, once `count` connections
    // have been closed by their client; false when that takes longer than `timeout`.
    bool waitForClosed(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::size_t acceptedCount() const;

    // A loopback port on which nothing listens, held for the rest of the test
    // program: connecting to it is refused.
    static std::uint16_t refusingPort();

private:
    struct Connection {
        std::vector<std::uint8_t> bytes;
        bool closed { false };
        Ending ending { Ending::Open };
        std::chrono::steady_clock::time_point lastRead;
    };

    void acceptLoop();
    void serve(int fd, std::size_t index);

    StatusAnswers statusAnswers() const;

    Mode m_mode;
    StatusAnswers m_statusAnswers;
    Quirks m_quirks;
    std::size_t m_resetAfter;
    int m_listener { -1 };
    std::uint16_t m_port {};
    std::atomic<bool> m_stopping { false };
    std::atomic<bool> m_reading { false };
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Connection> m_connections;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> m_workers;
    std::thread m_acceptor;
};

}
