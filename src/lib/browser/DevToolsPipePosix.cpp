/*
 * Moves bytes over two file descriptors within a time limit, with poll() doing the waiting.
 * write() tries first and polls only when the pipe is full, whereas read() polls first and then
 * reads once. Running out of time gives a short count or 0, not a failure; a Failure means that
 * the pipe or the waiting itself broke.
 */
#include "DevToolsPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pexolin {

namespace {

int millisecondsUntil(std::chrono::steady_clock::time_point deadline)
{
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // A deadline already past gives 0, so poll() only looks and returns at once; the upper bound
    // keeps the value well within an int.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

class PosixPipeIo final : public PipeIo {
public:
    PosixPipeIo(int toBrowser, int fromBrowser)
        : m_toBrowser(toBrowser)
        , m_fromBrowser(fromBrowser)
    {
        // Writes wait with a limit: a browser that stops reading must not
        // stop the program with it.
        if (int const flags = ::fcntl(m_toBrowser, F_GETFL); flags >= 0)
            ::fcntl(m_toBrowser, F_SETFL, flags | O_NONBLOCK);
    }

    ~PosixPipeIo() override
    {
        if (m_toBrowser >= 0)
            ::close(m_toBrowser);
        if (m_fromBrowser >= 0)
            ::close(m_fromBrowser);
    }

    std::expected<std::size_t, Failure> write(std::string_view bytes, std::chrono::steady_clock::time_point deadline) override
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // SIGPIPE is ignored by the shell: a browser that has gone is an EPIPE here.
            auto const written = ::write(m_toBrowser, bytes.data() + done, bytes.size() - done);
            if (written >= 0) {
                done += static_cast<std::size_t>(written);
                continue;
            }
            if (errno == EINTR)
                continue;
            // EAGAIN means that the pipe is full, the one case worth waiting for.
            if (errno != EAGAIN)
                return std::unexpected(Failure("the browser has gone (writing to it failed: " + std::string(std::strerror(errno)) + ")"));
            pollfd ready { .fd = m_toBrowser, .events = POLLOUT, .revents = 0 };
            int const count = ::poll(&ready, 1, millisecondsUntil(deadline));
            // An interrupted wait goes round again: the write is retried, and the time left is
            // worked out anew from the same deadline.
            if (count < 0 && errno != EINTR)
                return std::unexpected(Failure("cannot wait for the browser: " + std::string(std::strerror(errno))));
            // The bytes taken so far are returned, and DevToolsPipe::send() sees from the short
            // count that the command was not taken whole.
            if (count == 0)
                break;
        }
        return done;
    }

    std::expected<std::size_t, Failure> read(std::span<char> buffer, std::chrono::steady_clock::time_point deadline) override
    {
        pollfd ready { .fd = m_fromBrowser, .events = POLLIN, .revents = 0 };
        int const count = ::poll(&ready, 1, millisecondsUntil(deadline));
        if (count < 0) {
            // An interruption looks like nothing having come; the caller checks its deadline and
            // reads again.
            if (errno == EINTR)
                return 0;
            return std::unexpected(Failure("cannot wait for the browser: " + std::string(std::strerror(errno))));
        }
        if (count == 0)
            return 0;
        // poll() also returns when the other end has closed. Bytes still in the pipe are read
        // first, and only then does read() give 0, which is the end.
        auto const got = ::read(m_fromBrowser, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                return 0;
            return std::unexpected(Failure("the browser has gone (reading from it failed: " + std::string(std::strerror(errno)) + ")"));
        }
        if (got == 0)
            return std::unexpected(Failure("the browser has gone (it closed its end of the pipe)"));
        return static_cast<std::size_t>(got);
    }

private:
    int m_toBrowser;
    int m_fromBrowser;
};

}

std::unique_ptr<PipeIo> adoptPipeEnds(PipeEnd toBrowser, PipeEnd fromBrowser)
{
    return std::make_unique<PosixPipeIo>(toBrowser, fromBrowser);
}

}
