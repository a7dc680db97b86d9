#pragma once

#include <rapidjson/document.h>

#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pexolin {

// One end of an anonymous pipe as the system names it: a descriptor, or on
// Windows a HANDLE.
#ifdef _WIN32
using PipeEnd = void*;
#else
using PipeEnd = int;
#endif

// The byte stream under the protocol, one implementation per system
// (DevToolsPipePosix.cpp, DevToolsPipeWindows.cpp). Owns both ends.
class PipeIo {
public:
    virtual ~PipeIo() = default;
    // Writes all of `bytes`, or fails with "the browser has gone (...)".
    virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
    // Reads what has come, waiting until `deadline` for at least one byte:
    // 0 when nothing came in time. Fails with "the browser has gone (...)" once
    // the browser has closed its end.
    virtual std::expected<std::size_t, std::string> read(std::span<char> buffer, std::chrono::steady_clock::time_point deadline) = 0;
};

// Takes ownership of both ends: `toBrowser` is written to, `fromBrowser` read from.
std::unique_ptr<PipeIo> adoptPipeEnds(PipeEnd toBrowser, PipeEnd fromBrowser);

// A DevTools protocol client over the two ends of a browser's
// --remote-debugging-pipe: each message is one JSON object followed by a NUL
// byte. Commands carry an id and are answered by a message with the same id;
// everything else the browser sends is an event.
//
// Single-threaded: call() reads until its answer arrives, keeping the events
// that come meanwhile for nextEvent(). Once the browser has closed its end (or
// sent something that is not a protocol message), every call fails with the
// same description.
class DevToolsPipe {
public:
    // Takes ownership of both ends: `toBrowser` is written to, `fromBrowser` read from.
    DevToolsPipe(PipeEnd toBrowser, PipeEnd fromBrowser);
    ~DevToolsPipe();
    DevToolsPipe(DevToolsPipe const&) = delete;
    DevToolsPipe& operator=(DevToolsPipe const&) = delete;

    // Sends `method` with `params` (a JSON object text) to the browser, or to
    // the target attached as `sessionId`, and waits at most `timeout` for the
    // answer. Returns the answer's `result` member. Fails with "METHOD: MESSAGE"
    // when the browser answers with an error, "METHOD: no answer within N ms" on
    // time-out, or the pipe's failure once the browser has gone.
    std::expected<rapidjson::Document, std::string> call(std::string_view method, std::string_view params = "{}",
        std::string_view sessionId = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Sends a command whose answer nobody waits for: it is read and dropped.
    // Fails only when the pipe is gone.
    std::expected<void, std::string> post(std::string_view method, std::string_view params = "{}", std::string_view sessionId = {});

    // The next event (the whole message: `method`, `params`, `sessionId`),
    // waiting at most `timeout`; nothing when none came in time. Fails once the
    // browser has gone.
    std::expected<std::optional<rapidjson::Document>, std::string> nextEvent(std::chrono::milliseconds timeout);

    bool closed() const { return !m_failure.empty(); }

private:
    std::expected<int, std::string> send(std::string_view method, std::string_view params, std::string_view sessionId);
    // Reads what the browser has sent, waiting until `deadline` for at least
    // one byte; files whole messages as answers or events.
    std::expected<void, std::string> receive(std::chrono::steady_clock::time_point deadline);
    std::unexpected<std::string> fail(std::string reason);

    std::unique_ptr<PipeIo> m_io;
    int m_nextId { 1 };
    std::string m_buffer;
    std::deque<rapidjson::Document> m_events;
    std::deque<rapidjson::Document> m_answers;
    std::string m_failure;
};

// A JSON string literal for `text`, quotes included.
std::string jsonQuote(std::string_view text);

}
