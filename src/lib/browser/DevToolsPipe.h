#pragma once

#include "Failure.h"

#include <rapidjson/document.h>

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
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
// (DevToolsPipePosix.cpp, DevToolsPipeWindows.cpp), or a script in tests.
// Owns both ends.
class PipeIo {
public:
    virtual ~PipeIo() = default;
    // Writes `bytes`, waiting until `deadline` for the browser to take them.
    // Returns how many it took: fewer than all only when the deadline passed.
    // Fails with "the browser has gone (...)" once the browser has closed its end.
    virtual std::expected<std::size_t, Failure> write(std::string_view bytes, std::chrono::steady_clock::time_point deadline) = 0;
    // Reads what has come, waiting until `deadline` for at least one byte:
    // 0 when nothing came in time. Fails with "the browser has gone (...)" once
    // the browser has closed its end.
    virtual std::expected<std::size_t, Failure> read(std::span<char> buffer, std::chrono::steady_clock::time_point deadline) = 0;
};

// Takes ownership of both ends: `toBrowser` is written to, `fromBrowser` read from.
std::unique_ptr<PipeIo> adoptPipeEnds(PipeEnd toBrowser, PipeEnd fromBrowser);

// Where the client says what it dropped; one line each, no newline.
using PipeLog = std::function<void(std::string const&)>;

struct PipeLimits {
    // The largest message taken from the browser; a larger one is skipped up
    // to its delimiter. Answers to asset requests are the largest messages
    // the browser sends back to us, and the page's are small.
    std::size_t maxMessageSize { 64 * 1024 * 1024 };
    // How long a command may wait for the browser to take it.
    std::chrono::milliseconds writeTimeout { std::chrono::seconds(5) };
    // Commands in a row that the browser did not answer in time before it
    // counts as hung.
    int timeoutsBeforeHung { 3 };
};

// A DevTools protocol client over the two ends of a browser's
// --remote-debugging-pipe: each message is one JSON object followed by a NUL
// byte. Commands carry an id and are answered by a message with the same id;
// everything else the browser sends is an event.
//
// What the browser sends is not trusted to parse: the page's console output
// reaches the pipe with whatever strings the framed application posted, lone
// surrogates and previews cut in the middle of a pair included. A lone
// surrogate escape is read as U+FFFD; a message that still does not parse, or
// that is larger than the limit, is dropped and logged, and when it was the
// answer to a command, that command fails at once. The framing survives all of
// it: only the browser closing its end, or not taking a command by the write
// deadline, ends the pipe.
//
// Single-threaded: call() reads until its answer arrives, keeping the events
// that come meanwhile for nextEvent().
class DevToolsPipe {
public:
    explicit DevToolsPipe(std::unique_ptr<PipeIo> io, PipeLog log = {}, PipeLimits limits = {});
    // Takes ownership of both ends: `toBrowser` is written to, `fromBrowser` read from.
    DevToolsPipe(PipeEnd toBrowser, PipeEnd fromBrowser);
    ~DevToolsPipe();
    DevToolsPipe(DevToolsPipe const&) = delete;
    DevToolsPipe& operator=(DevToolsPipe const&) = delete;

    // Sends `method` with `params` (a JSON object text) to the browser, or to
    // the target attached as `sessionId`, and waits at most `timeout` for the
    // answer. Returns the answer's `result` member. Fails with "METHOD: MESSAGE"
    // when the browser answers with an error, "METHOD: no answer within N ms" on
    // time-out, "METHOD: the browser did not take the command within N ms" when
    // it stopped reading, or the pipe's failure once the browser has gone.
    std::expected<rapidjson::Document, Failure> call(std::string_view method, std::string_view params = "{}",
        std::string_view sessionId = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Sends a command whose answer nobody waits for: it is read and dropped.
    // Fails when the pipe is gone or the browser does not take the command
    // (which ends the pipe too).
    std::expected<void, Failure> post(std::string_view method, std::string_view params = "{}", std::string_view sessionId = {});

    // The next event (the whole message: `method`, `params`, `sessionId`),
    // waiting at most `timeout`; nothing when none came in time. Fails once the
    // browser has gone.
    std::expected<std::optional<rapidjson::Document>, Failure> nextEvent(std::chrono::milliseconds timeout);

    bool closed() const { return m_failure.has_value(); }
    // The browser has left several commands in a row unanswered, or one
    // untaken: it is taken to be hung.
    bool hung() const { return m_hung || m_timeoutsInARow >= m_limits.timeoutsBeforeHung; }

private:
    std::expected<int, Failure> send(std::string_view method, std::string_view params, std::string_view sessionId);
    // Reads what the browser has sent, waiting until `deadline` for at least
    // one byte; files whole messages as answers or events.
    std::expected<void, Failure> receive(std::chrono::steady_clock::time_point deadline);
    void take(std::string_view text);
    void skipped(std::string_view message);
    std::unexpected<Failure> fail(Failure reason);

    std::unique_ptr<PipeIo> m_io;
    PipeLog m_log;
    PipeLimits m_limits;
    int m_nextId { 1 };
    std::string m_buffer;
    // Inside a message over the limit: everything up to its delimiter goes.
    bool m_skipping { false };
    std::deque<rapidjson::Document> m_events;
    std::deque<rapidjson::Document> m_answers;
    std::optional<Failure> m_failure;
    int m_timeoutsInARow { 0 };
    bool m_hung { false };
};

// A JSON string literal for `text`, quotes included.
std::string jsonQuote(std::string_view text);

// `text` with every lone UTF-16 surrogate escape (a high one not followed by a
// low one, or a low one on its own) replaced by the escape of U+FFFD; the rest
// as it was. Escaped backslashes are respected.
std::string replaceLoneSurrogates(std::string_view text);

}
