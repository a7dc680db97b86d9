/*
 * Plays the browser's side of the DevTools pipe in memory. What the window writes passes through
 * ScriptedPipe to take(), which records each command and queues replies and events in m_toWindow,
 * where the pipe's read() collects them. ScriptedProcess shares the same ScriptedBrowser and
 * reports or forces its end. The window's threads and the test's meet under m_lock, and m_changed
 * is notified when bytes, commands or the browser's end arrive. Messages end with a NUL in both
 * directions.
 */
#include "ScriptedBrowser.h"

#include "DevToolsPipe.h"

#include <algorithm>

namespace pexolin::test {

namespace {

using Clock = std::chrono::steady_clock;

// Gives an empty string when the member is missing or not a string. The object check comes first
// because HasMember may only be asked of an object, and a command that failed to parse is none.
std::string text(rapidjson::Value const& object, char const* name)
{
    if (!object.IsObject() || !object.HasMember(name) || !object[name].IsString())
        return {};
    return object[name].GetString();
}

}

class ScriptedPipe final : public PipeIo {
public:
    explicit ScriptedPipe(std::shared_ptr<ScriptedBrowser> browser)
        : m_browser(std::move(browser))
    {
    }

    std::expected<std::size_t, Failure> write(std::string_view bytes, Clock::time_point) override
    {
        {
            // Held for this check only: take() locks the same mutex itself, and locking it twice
            // on one thread would deadlock.
            std::lock_guard lock(m_browser->m_lock);
            if (m_browser->m_gone)
                return std::unexpected(Failure("the browser has gone (writing to it failed: Broken pipe)"));
        }
        // A write may hold part of a message or several. After "ab", NUL, "cd", take() gets "ab"
        // while "cd" waits in m_pending for its own NUL.
        m_pending.append(bytes);
        for (auto end = m_pending.find('\0'); end != std::string::npos; end = m_pending.find('\0')) {
            m_browser->take(m_pending.substr(0, end));
            m_pending.erase(0, end + 1);
        }
        return bytes.size();
    }

    std::expected<std::size_t, Failure> read(std::span<char> buffer, Clock::time_point deadline) override
    {
        std::unique_lock lock(m_browser->m_lock);
        // Wakes for bytes, for the browser's end or at the deadline. Bytes are handed out before
        // the end is reported, so the window still reads what was queued before the browser went;
        // a return of 0 means the deadline passed.
        m_browser->m_changed.wait_until(lock, deadline, [&] { return !m_browser->m_toWindow.empty() || m_browser->m_gone; });
        if (!m_browser->m_toWindow.empty()) {
            auto const size = std::min(buffer.size(), m_browser->m_toWindow.size());
            std::copy_n(m_browser->m_toWindow.data(), size, buffer.data());
            m_browser->m_toWindow.erase(0, size);
            // sendInPieces() waits for the queue to run empty before it sends its second half.
            m_browser->m_changed.notify_all();
            return size;
        }
        if (m_browser->m_gone)
            return std::unexpected(Failure("the browser has gone (it closed its end of the pipe)"));
        return 0;
    }

private:
    std::shared_ptr<ScriptedBrowser> m_browser;
    std::string m_pending;
};

class ScriptedProcess final : public BrowserHandle {
public:
    explicit ScriptedProcess(std::shared_ptr<ScriptedBrowser> browser)
        : m_browser(std::move(browser))
    {
    }

    bool waitForExit(std::chrono::milliseconds timeout) override
    {
        std::unique_lock lock(m_browser->m_lock);
        return m_browser->m_changed.wait_for(lock, timeout, [&] { return m_browser->m_gone; });
    }
    std::optional<int> exitCode() const override { return m_browser->exitCode; }
    std::string exitDescription() const override
    {
        std::lock_guard lock(m_browser->m_lock);
        // An end forced through end() outranks the configured exit code.
        if (m_browser->m_ended)
            return "signal 9 (Killed)";
        return m_browser->exitCode ? "exit status " + std::to_string(*m_browser->exitCode) : "signal 11 (Segmentation fault)";
    }
    void end() override
    {
        std::lock_guard lock(m_browser->m_lock);
        // A browser that had already died by itself keeps its own exit description; only one that
        // was still alive counts as killed.
        if (!m_browser->m_gone)
            m_browser->m_ended = true;
        m_browser->m_gone = true;
        m_browser->m_changed.notify_all();
    }

private:
    std::shared_ptr<ScriptedBrowser> m_browser;
};

// `self` must own this very object: the pipe and the process each hold a share, so the browser
// outlives whichever goes first. With endsAtStart the window gets a pipe on which the first read
// or write fails.
StartedBrowser ScriptedBrowser::started(std::shared_ptr<ScriptedBrowser> self)
{
    if (endsAtStart)
        die();
    StartedBrowser browser;
    browser.pipe = std::make_unique<ScriptedPipe>(self);
    browser.process = std::make_unique<ScriptedProcess>(self);
    return browser;
}

void ScriptedBrowser::send(std::string const& message)
{
    // Built as a one-character string because appending the literal "\0" would add nothing.
    sendRaw(message + std::string(1, '\0'));
}

void ScriptedBrowser::sendRaw(std::string const& bytes)
{
    std::lock_guard lock(m_lock);
    m_toWindow += bytes;
    m_changed.notify_all();
}

// `at` must not exceed the message's length, or substr throws.
void ScriptedBrowser::sendInPieces(std::string const& message, std::size_t at)
{
    std::unique_lock lock(m_lock);
    m_toWindow += message.substr(0, at);
    m_pieceOpen = true;
    m_changed.notify_all();
    // Waiting releases the lock, so the window can read and take() can run; their output goes to
    // m_held while m_pieceOpen is set. After 20 seconds the second half is sent even if the first
    // was not read.
    m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_toWindow.empty(); });
    // The held messages follow the NUL, so they start as whole messages of their own.
    m_toWindow += message.substr(at) + std::string(1, '\0') + m_held;
    m_held.clear();
    m_pieceOpen = false;
    m_changed.notify_all();
}

void ScriptedBrowser::die()
{
    std::lock_guard lock(m_lock);
    m_gone = true;
    m_changed.notify_all();
}

void ScriptedBrowser::stopAnswering()
{
    std::lock_guard lock(m_lock);
    m_silent = true;
}

std::vector<ScriptedBrowser::Command> ScriptedBrowser::commands() const
{
    std::lock_guard lock(m_lock);
    return m_commands;
}

// An empty needle is found in every text, so then each command with that method counts.
int ScriptedBrowser::count(std::string const& method, std::string const& needle) const
{
    std::lock_guard lock(m_lock);
    return static_cast<int>(std::count_if(m_commands.begin(), m_commands.end(),
        [&](Command const& command) { return command.method == method && command.text.find(needle) != std::string::npos; }));
}

bool ScriptedBrowser::waitFor(std::string const& method, std::string const& needle, int atLeast, std::chrono::milliseconds timeout) const
{
    auto const deadline = Clock::now() + timeout;
    // count() takes the lock itself, so it is called without it. A notification can slip by
    // between the count and the wait; the 20 ms limit makes that a short delay instead of a hang.
    while (count(method, needle) < atLeast) {
        if (Clock::now() >= deadline)
            return false;
        std::unique_lock lock(m_lock);
        m_changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

bool ScriptedBrowser::ended() const
{
    std::lock_guard lock(m_lock);
    return m_ended;
}

int ScriptedBrowser::executionContext() const
{
    std::lock_guard lock(m_lock);
    return m_context;
}

// The caller must hold m_lock, as take() does; event() has the same rule. `result` is inserted as
// it is and must be JSON already. The session is left out for replies at browser level.
void ScriptedBrowser::answer(int id, std::string const& result, std::string const& sessionId)
{
    (m_pieceOpen ? m_held : m_toWindow) += R"({"id":)" + std::to_string(id) + R"(,"result":)" + result
        + (sessionId.empty() ? std::string() : R"(,"sessionId":)" + jsonQuote(sessionId)) + "}" + std::string(1, '\0');
}

void ScriptedBrowser::event(std::string const& method, std::string const& params, std::string const& sessionId)
{
    (m_pieceOpen ? m_held : m_toWindow) += R"({"method":)" + jsonQuote(method) + R"(,"params":)" + params
        + (sessionId.empty() ? std::string() : R"(,"sessionId":)" + jsonQuote(sessionId)) + "}" + std::string(1, '\0');
}

// Chromium's side of each command the window sends, as far as the window
// relies on it.
void ScriptedBrowser::take(std::string const& message)
{
    rapidjson::Document command;
    command.Parse(message.data(), message.size());
    // Held to the end of the function, so a test that sees a command recorded also sees its
    // effects, such as the new execution context after a served page.
    std::lock_guard lock(m_lock);
    m_commands.push_back({ text(command, "method"), text(command, "sessionId"), message });
    m_changed.notify_all();
    // Comes after the recording, so commands to a silent browser can still be counted.
    if (m_silent || m_gone || command.HasParseError())
        return;
    int const id = command["id"].GetInt();
    auto const method = text(command, "method");
    auto const session = text(command, "sessionId");
    auto const& params = command["params"];

    if (method == "Browser.getVersion") {
        answer(id, R"({"product":"Chrome/156.0.0.0"})");
    } else if (method == "Target.setAutoAttach") {
        answer(id, "{}");
        event("Target.attachedToTarget",
            R"({"sessionId":"S1","targetInfo":{"targetId":"T1","type":"page","url":"data:text/html,"},"waitingForDebugger":true})");
    } else if (method == "Page.getFrameTree") {
        answer(id, R"({"frameTree":{"frame":{"id":"F1","url":"data:text/html,"}}})", session);
    } else if (method == "Browser.grantPermissions") {
        // One unknown name refuses the whole list, and the reply does not say which; trying names
        // one at a time is what tells them apart.
        for (auto const& name : params["permissions"].GetArray()) {
            if (unknownPermissions.contains(name.GetString())) {
                (m_pieceOpen ? m_held : m_toWindow) += R"({"id":)" + std::to_string(id)
                    + R"(,"error":{"code":-32602,"message":"Unknown permission type"}})" + std::string(1, '\0');
                return;
            }
        }
        answer(id, "{}");
    } else if (method == "Browser.getWindowForTarget") {
        answer(id, R"({"windowId":7,"bounds":{"windowState":"fullscreen"}})");
    } else if (method == "Browser.getWindowBounds") {
        answer(id, R"({"bounds":{"windowState":"fullscreen"}})");
    } else if (method == "Page.navigate") {
        // Navigating loads nothing yet: the request is paused under a new id, and the page appears
        // only when the window fulfills that id.
        auto const requestId = "R" + std::to_string(++m_requests);
        answer(id, R"({"frameId":"F1"})", session);
        m_navigations.emplace_back(requestId, text(params, "url"));
        event("Fetch.requestPaused",
            R"({"requestId":")" + requestId + R"(","request":{"url":)" + jsonQuote(text(params, "url"))
                + R"(,"method":"GET"},"frameId":"F1","resourceType":"Document"})",
            "S1");
    } else if (method == "Fetch.fulfillRequest") {
        answer(id, "{}", session);
        auto const requestId = text(params, "requestId");
        auto navigation = std::find_if(m_navigations.begin(), m_navigations.end(), [&](auto const& n) { return n.first == requestId; });
        // Only a 200 for a request that Page.navigate began loads a page; other fulfillments are
        // just acknowledged.
        if (navigation != m_navigations.end() && params["responseCode"].GetInt() == 200) {
            // Copied first, because erasing the entry invalidates the iterator.
            auto const url = navigation->second;
            m_navigations.erase(navigation);
            // Old contexts are cleared before the new one is announced; the other way round would
            // wipe the new one as well. The first page gets context 1, the next 2.
            event("Runtime.executionContextsCleared", "{}", "S1");
            event("Page.frameNavigated", R"({"frame":{"id":"F1","url":)" + jsonQuote(url) + "}}", "S1");
            event("Runtime.executionContextCreated",
                R"({"context":{"id":)" + std::to_string(++m_context)
                    + R"(,"origin":"https://pexolin-admin.invalid","name":"","auxData":{"isDefault":true,"type":"default","frameId":"F1"}}})",
                "S1");
        }
    } else if (method == "Browser.close") {
        answer(id, "{}");
        event("Target.targetDestroyed", R"({"targetId":"T1"})");
        // Set after the reply and the event are queued; read() still delivers both before it
        // reports the end.
        m_gone = true;
    } else {
        // Commands without a special case succeed with an empty result, so the window's remaining
        // set-up goes through.
        answer(id, "{}", session);
    }
    m_changed.notify_all();
}

}
