#pragma once

#include <rapidjson/document.h>

#include <chrono>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pexolin {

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
    // Takes ownership of both descriptors: `toBrowser` is written to, `fromBrowser` read from.
    DevToolsPipe(int toBrowser, int fromBrowser);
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

    int m_toBrowser { -1 };
    int m_fromBrowser { -1 };
    int m_nextId { 1 };
    std::string m_buffer;
    std::deque<rapidjson::Document> m_events;
    std::deque<rapidjson::Document> m_answers;
    std::string m_failure;
};

// A JSON string literal for `text`, quotes included.
std::string jsonQuote(std::string_view text);

}
