/*
 * Moves bytes over two overlapped pipe handles within a time limit. write() sends in pieces and
 * sees each one finished or cancelled before it returns, so the system holds nothing of the
 * caller's bytes afterwards. read() instead leaves a started read pending when time runs out, and
 * a later call collects it. Bytes land in m_chunk first, and those between m_begin and m_end are
 * handed out before another read is started.
 */
#include "DevToolsPipe.h"
#include "WindowsText.h"

#include <windows.h>

#include <algorithm>
#include <array>

namespace pexolin {

namespace {

DWORD millisecondsUntil(std::chrono::steady_clock::time_point deadline)
{
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // A deadline already past becomes 0; without the clamp, a negative value would turn into a
    // huge unsigned wait.
    return static_cast<DWORD>(std::clamp<long long>(left, 0, 60'000));
}

bool gone(DWORD error)
{
    // These codes say that the other end was closed or disconnected; failure() reports other
    // errors with the system's text.
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

// The end read from is overlapped (BrowserProcessWindows.cpp makes it so), so
// that waiting for the browser has a time limit: a read is started once and
// stays pending across calls until the browser writes.
class WindowsPipeIo final : public PipeIo {
public:
    WindowsPipeIo(HANDLE toBrowser, HANDLE fromBrowser)
        : m_toBrowser(toBrowser)
        , m_fromBrowser(fromBrowser)
    {
        // Both events are manual-reset: the signal outlasts the wait, so GetOverlappedResult()
        // still finds it, and each must be reset before its next use. If one cannot be created,
        // read() or write() reports it.
        m_overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_writeDone.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }

    ~WindowsPipeIo() override
    {
        if (m_pending) {
            // The buffer must outlive the read the system still holds.
            CancelIoEx(m_fromBrowser, &m_overlapped);
            // CancelIoEx() only asks for the end; waiting here with TRUE makes sure that the
            // system has let go of m_chunk and m_overlapped.
            DWORD ignored = 0;
            GetOverlappedResult(m_fromBrowser, &m_overlapped, &ignored, TRUE);
        }
        for (HANDLE handle : { m_toBrowser, m_fromBrowser, m_overlapped.hEvent, m_writeDone.hEvent })
            if (handle && handle != INVALID_HANDLE_VALUE)
                CloseHandle(handle);
    }

    // Our end of the commands' pipe is overlapped too, so a browser that stops
    // reading holds a write only until its deadline; the write is then
    // cancelled, and what the system had taken is counted.
    std::expected<std::size_t, Failure> write(std::string_view bytes, std::chrono::steady_clock::time_point deadline) override
    {
        if (!m_writeDone.hEvent)
            return std::unexpected(Failure("cannot wait for the browser: no event"));
        std::size_t done = 0;
        while (done < bytes.size()) {
            ResetEvent(m_writeDone.hEvent);
            m_writeDone.Offset = 0;
            m_writeDone.OffsetHigh = 0;
            DWORD written = 0;
            // At most 1 MiB goes at a time, which also fits a DWORD: 2.5 MiB is written as 1, 1
            // and 0.5.
            auto const size = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
            if (!WriteFile(m_toBrowser, bytes.data() + done, size, &written, &m_writeDone)) {
                DWORD const error = GetLastError();
                if (error != ERROR_IO_PENDING)
                    return std::unexpected(Failure("the browser has gone (writing to it failed: " + systemErrorText(error) + ")"));
                DWORD const waited = WaitForSingleObject(m_writeDone.hEvent, millisecondsUntil(deadline));
                if (waited != WAIT_OBJECT_0)
                    CancelIoEx(m_toBrowser, &m_writeDone);
                // Waits even after a cancel, because the system may use the bytes and m_writeDone
                // until the operation is over. The write may still have finished before the cancel
                // reached it, and then its bytes count.
                if (!GetOverlappedResult(m_toBrowser, &m_writeDone, &written, TRUE)) {
                    DWORD const failed = GetLastError();
                    // An aborted operation is the cancel from above, which is a time-out and not a
                    // lost browser.
                    if (failed != ERROR_OPERATION_ABORTED)
                        return std::unexpected(Failure("the browser has gone (writing to it failed: " + systemErrorText(failed) + ")"));
                }
                done += written;
                if (waited != WAIT_OBJECT_0)
                    break;
                continue;
            }
            done += written;
        }
        return done;
    }

    std::expected<std::size_t, Failure> read(std::span<char> buffer, std::chrono::steady_clock::time_point deadline) override
    {
        if (!m_overlapped.hEvent)
            return std::unexpected(Failure("cannot wait for the browser: no event"));
        // Leftovers are returned without waiting, and no new read may start before they are gone,
        // as it would overwrite them.
        if (m_begin < m_end)
            return drain(buffer);
        if (!m_pending) {
            ResetEvent(m_overlapped.hEvent);
            DWORD got = 0;
            if (ReadFile(m_fromBrowser, m_chunk.data(), static_cast<DWORD>(m_chunk.size()), &got, &m_overlapped))
                return take(buffer, got);
            DWORD const error = GetLastError();
            if (error != ERROR_IO_PENDING)
                return failure(error);
            // From here until the result is fetched, the system owns m_chunk and m_overlapped. A
            // time-out below leaves the read running, so bytes that come later are not lost.
            m_pending = true;
        }
        DWORD const waited = WaitForSingleObject(m_overlapped.hEvent, millisecondsUntil(deadline));
        if (waited == WAIT_TIMEOUT)
            return 0;
        if (waited != WAIT_OBJECT_0)
            return std::unexpected(Failure("cannot wait for the browser: " + systemErrorText(GetLastError())));
        DWORD got = 0;
        // Cleared before the result is checked: the read is over even if it failed, and the
        // destructor must not cancel it.
        m_pending = false;
        if (!GetOverlappedResult(m_fromBrowser, &m_overlapped, &got, FALSE))
            return failure(GetLastError());
        return take(buffer, got);
    }

private:
    std::expected<std::size_t, Failure> failure(DWORD error)
    {
        if (gone(error))
            return std::unexpected(Failure("the browser has gone (it closed its end of the pipe)"));
        return std::unexpected(Failure("the browser has gone (reading from it failed: " + systemErrorText(error) + ")"));
    }

    std::size_t take(std::span<char> buffer, DWORD got)
    {
        m_begin = 0;
        m_end = got;
        return drain(buffer);
    }

    // What a smaller buffer than the chunk could not take waits for the next read.
    std::size_t drain(std::span<char> buffer)
    {
        // With 65536 bytes in the chunk and a buffer of 1000, m_begin moves to 1000 and the
        // remaining 64536 wait.
        auto const size = std::min(m_end - m_begin, buffer.size());
        std::copy_n(m_chunk.data() + m_begin, size, buffer.data());
        m_begin += size;
        return size;
    }

    HANDLE m_toBrowser;
    HANDLE m_fromBrowser;
    OVERLAPPED m_overlapped {};
    OVERLAPPED m_writeDone {};
    bool m_pending { false };
    // A member rather than the caller's buffer, since a pending read may fill it after read() has
    // returned.
    std::array<char, 65536> m_chunk {};
    std::size_t m_begin { 0 };
    std::size_t m_end { 0 };
};

}

std::unique_ptr<PipeIo> adoptPipeEnds(PipeEnd toBrowser, PipeEnd fromBrowser)
{
    return std::make_unique<WindowsPipeIo>(static_cast<HANDLE>(toBrowser), static_cast<HANDLE>(fromBrowser));
}

}
