/*
 * Plays the browser against the pipe client in a single thread: a test queues the browser's bytes,
 * then uses call(), post() or nextEvent() and checks what was sent, returned or reported. Some
 * tests use real pipes through Browser, others MemoryPipe, which can also refuse writes. Messages
 * in both directions end in a NUL byte. Command ids count up from 1 for each client, so a queued
 * answer must carry the id that its call is going to get.
 */
#include "DevToolsPipe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

using namespace std::chrono_literals;

namespace {

// The browser's side of the two pipes: what it sends is written before the
// client reads, so one thread is enough.
class Browser {
public:
    Browser()
    {
        int commands[2];
        int events[2];
        EXPECT_EQ(::pipe2(commands, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(events, O_CLOEXEC), 0);
        // Big enough for the large message below without a reader.
        ::fcntl(events[1], F_SETPIPE_SZ, 1 << 20);
        m_commands = commands[0];
        m_events = events[1];
        // pipe2 puts the read end at index 0 and the write end at index 1. The client therefore
        // writes to commands[1] and reads from events[0], while this class keeps the opposite ends
        // and closes only those.
        pipe = std::make_unique<pexolin::DevToolsPipe>(commands[1], events[0]);
    }
    ~Browser()
    {
        pipe.reset();
        ::close(m_commands);
        // leave() sets the descriptor to -1. Closing the old number again could hit a descriptor
        // opened since.
        if (m_events >= 0)
            ::close(m_events);
    }

    void send(std::string const& messages)
    {
        // The whole text must fit in the pipe, because the client reads only after this returns; a
        // longer one would block here for good. A failed ASSERT leaves only this helper, not the
        // test that called it.
        ASSERT_EQ(::write(m_events, messages.data(), messages.size()), static_cast<ssize_t>(messages.size()));
    }
    // This is the only write end, so the client meets the end of the pipe once it has read what is
    // still queued.
    void leave() { ::close(std::exchange(m_events, -1)); }

    std::string received()
    {
        char buffer[4096];
        // One read is enough for small commands already sent, up to 4096 bytes together. If
        // nothing was sent, it blocks.
        auto const got = ::read(m_commands, buffer, sizeof buffer);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    }

    std::unique_ptr<pexolin::DevToolsPipe> pipe;

private:
    int m_commands { -1 };
    int m_events { -1 };
};

// Built from a count and a character, since "\0" taken as a C string would give an empty string.
std::string const nul(1, '\0');

// The result has two layers: the outer one fails when the pipe does, the inner one is empty when
// no event came in time. Both give "(none)" here, so tests that must tell them apart look at the
// result itself.
std::string methodOf(std::expected<std::optional<rapidjson::Document>, pexolin::Failure> const& event)
{
    if (!event || !*event)
        return "(none)";
    return (**event)["method"].GetString();
}

}

TEST(DevToolsPipe, SendsNulTerminatedCommandsWithIdsAndSessions)
{
    Browser browser;
    ASSERT_TRUE(browser.pipe->post("Page.enable", "{}", "S1"));
    ASSERT_TRUE(browser.pipe->post("Browser.close"));
    // The session id is written only when one is given, and parameters left out are sent as an
    // empty object.
    EXPECT_EQ(browser.received(),
        R"({"id":1,"method":"Page.enable","sessionId":"S1","params":{}})" + nul + R"({"id":2,"method":"Browser.close","params":{}})" + nul);
}

TEST(DevToolsPipe, TakesItsOwnAnswerAndKeepsEventsInOrder)
{
    Browser browser;
    // The call gets id 1. On the way to its answer it sets the first event aside for nextEvent()
    // and passes over the answer with id 7, which no call is waiting for.
    browser.send(R"({"method":"Target.targetCreated","params":{"n":1}})" + nul + R"({"id":7,"result":{"stale":true}})" + nul
        + R"({"id":1,"result":{"product":"Chrome"}})" + nul + R"({"method":"Page.loadEventFired","params":{},"sessionId":"S"})" + nul);
    auto answer = browser.pipe->call("Browser.getVersion");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_STREQ((*answer)["product"].GetString(), "Chrome");

    EXPECT_EQ(methodOf(browser.pipe->nextEvent(0ms)), "Target.targetCreated");
    EXPECT_EQ(methodOf(browser.pipe->nextEvent(0ms)), "Page.loadEventFired");
    // A wait that ends without an event is a success holding nothing, not a failure.
    auto none = browser.pipe->nextEvent(20ms);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(DevToolsPipe, ReportsErrorAnswersAndTimeOutsByMethod)
{
    Browser browser;
    browser.send(R"({"id":1,"error":{"code":-32000,"message":"Not allowed"}})" + nul);
    auto refused = browser.pipe->call("Target.attachToTarget");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Target.attachToTarget: Not allowed");

    // The refused call used id 1, so this one is id 2 and the next is id 3, which is why the
    // answers queued below carry those numbers.
    auto late = browser.pipe->call("Browser.getVersion", "{}", {}, 50ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "Browser.getVersion: no answer within 50 ms");
    // The late answer, when it comes, is not taken for the next call's.
    browser.send(R"({"id":2,"result":{"late":true}})" + nul + R"({"id":3,"result":{"late":false}})" + nul);
    auto next = browser.pipe->call("Browser.getVersion");
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_FALSE((*next)["late"].GetBool());
}

TEST(DevToolsPipe, JoinsAMessageThatArrivesInPieces)
{
    Browser browser;
    // At 300 KiB the message is well over the usual 64 KiB of a Linux pipe, but fits in the 1 MiB
    // asked for in Browser.
    std::string const body(300 * 1024, 'x');
    browser.send(R"({"id":1,"result":{"body":")" + body.substr(0, 1000));
    // No NUL stands between the two writes, so the client must join them into one message, however
    // its reads divide the bytes.
    browser.send(body.substr(1000) + "\"}}" + nul);
    auto answer = browser.pipe->call("Fetch.getResponseBody");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["body"].GetStringLength(), body.size());
}

TEST(DevToolsPipe, FailsForGoodOnceTheBrowserHasGone)
{
    Browser browser;
    browser.send(R"({"method":"Target.targetDestroyed","params":{}})" + nul);
    browser.leave();
    // Only the events pipe is closed. The command itself can still be written, so the failure
    // comes from reading.
    auto answer = browser.pipe->call("Browser.getVersion");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "Browser.getVersion: the browser has gone (it closed its end of the pipe)");
    // What came before the end is still delivered, then the failure.
    EXPECT_EQ(methodOf(browser.pipe->nextEvent(0ms)), "Target.targetDestroyed");
    auto after = browser.pipe->nextEvent(1s);
    ASSERT_FALSE(after);
    // No command is involved here, so the message has no method name in front.
    EXPECT_EQ(after.error().message, "the browser has gone (it closed its end of the pipe)");
    EXPECT_TRUE(browser.pipe->closed());
}

TEST(DevToolsPipe, SkipsWhatIsNotAProtocolMessageAndReadsOn)
{
    // The first text is not JSON; the second is, but is an array where an object is needed. Either
    // is skipped up to its NUL, and the event behind it is still read.
    for (std::string const& text : { std::string("not json"), std::string("[1,2]") }) {
        Browser browser;
        browser.send(text + nul + R"({"method":"Page.loadEventFired","params":{}})" + nul);
        EXPECT_EQ(methodOf(browser.pipe->nextEvent(1s)), "Page.loadEventFired") << text;
        EXPECT_FALSE(browser.pipe->closed());
    }
}

// A pipe whose browser end is a script in memory: what the client writes is
// kept, and reads return what the test queued.
class MemoryPipe final : public pexolin::PipeIo {
public:
    std::expected<std::size_t, pexolin::Failure> write(std::string_view bytes, std::chrono::steady_clock::time_point) override
    {
        if (refuseWrites)
            return std::size_t { 0 };
        written += bytes;
        return bytes.size();
    }
    std::expected<std::size_t, pexolin::Failure> read(std::span<char> buffer, std::chrono::steady_clock::time_point) override
    {
        // Hands over at most a buffer's worth from the front of the queue. With nothing queued it
        // returns 0 at once instead of waiting for the deadline, and the client takes that as
        // nothing yet, not as the end of the pipe.
        auto const size = std::min(buffer.size(), incoming.size());
        std::copy_n(incoming.data(), size, buffer.data());
        incoming.erase(0, size);
        return size;
    }
    std::string incoming;
    std::string written;
    bool refuseWrites { false };
};

TEST(DevToolsPipe, ALoneSurrogateIsReadAsAReplacementCharacter)
{
    struct Case {
        char const* escaped;
        // Some literals below are split because a following b or A would be read as further hex
        // digits of the \x escape.
        char const* read; // as UTF-8
    };
    Case const cases[] = {
        { R"(\uD800)", "\xEF\xBF\xBD" },
        { R"(a\uDC00b)",
            "a\xEF\xBF\xBD"
            "b" },
        { R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80" },
        { R"(\uD83D)", "\xEF\xBF\xBD" },
        { R"(\uD83D\u0041)",
            "\xEF\xBF\xBD"
            "A" },
        { R"(\\uD800)", "\\uD800" },
        { R"(\\\uD800)", "\\\xEF\xBF\xBD" },
    };
    for (auto const& c : cases) {
        auto io = std::make_unique<MemoryPipe>();
        io->incoming = std::string(R"({"method":"Runtime.consoleAPICalled","params":{"value":")") + c.escaped + "\"}}" + nul;
        pexolin::DevToolsPipe pipe(std::move(io));
        auto event = pipe.nextEvent(1s);
        ASSERT_TRUE(event && *event) << c.escaped;
        EXPECT_EQ(std::string((**event)["params"]["value"].GetString()), c.read) << c.escaped;
    }
}

TEST(DevToolsPipe, AMessageThatDoesNotParseIsDroppedAndFailsItsCallAtOnce)
{
    std::vector<std::string> log;
    auto io = std::make_unique<MemoryPipe>();
    // The client takes ownership of the object when io is moved, but its address stays the same,
    // so the test can go on queueing input through this reference while the client lives.
    auto& browser = *io;
    pexolin::DevToolsPipe pipe(
        std::move(io), [&](std::string const& line) { log.push_back(line); }, pexolin::PipeLimits { .maxMessageSize = 1024 });
    // Five messages: broken text without an id, a damaged answer to id 1, 3000 bytes without an
    // id, an answer to id 2 over the 1024-byte limit, and a good event. The first four are dropped
    // with one log line each, hence the four at the end. The ids of the bad answers are still
    // recognised, so their calls can fail with the real cause instead of timing out.
    browser.incoming = "{broken" + nul + R"({"id":1,"result":{"value":"\x01 not json)" + nul + std::string(3000, 'x') + nul
        + R"({"id":2,"result":{"big":")" + std::string(2000, 'y') + "\"}}" + nul + R"({"method":"Page.loadEventFired","params":{}})" + nul;
    auto broken = pipe.call("Runtime.evaluate", "{}", {}, 10s);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "Runtime.evaluate: the browser's answer could not be read");
    auto large = pipe.call("Fetch.getResponseBody", "{}", {}, 10s);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().message, "Fetch.getResponseBody: the browser's answer was too large");
    EXPECT_EQ(methodOf(pipe.nextEvent(0ms)), "Page.loadEventFired");
    EXPECT_FALSE(pipe.closed());
    EXPECT_EQ(log.size(), 4u);
}

TEST(DevToolsPipe, ABrowserThatLeavesCommandsUnansweredOrUntakenIsHung)
{
    {
        auto io = std::make_unique<MemoryPipe>();
        auto& browser = *io;
        pexolin::DevToolsPipe pipe(std::move(io), {}, pexolin::PipeLimits { .timeoutsBeforeHung = 3 });
        for (int i = 0; i < 3; ++i) {
            // Checked before each call, so the client must not count as hung after one or two
            // time-outs, only after the third.
            EXPECT_FALSE(pipe.hung());
            EXPECT_FALSE(pipe.call("Browser.getWindowBounds", "{}", {}, 10ms));
        }
        EXPECT_TRUE(pipe.hung());
        EXPECT_FALSE(pipe.closed());
        // An answer, a late one too, shows it works again.
        browser.incoming = R"({"id":1,"result":{}})" + nul;
        // This call has id 4 and gets no answer, so it still times out. The late answer to id 1,
        // read meanwhile, clears the earlier time-outs, and this new one alone stays below the
        // limit of 3.
        EXPECT_FALSE(pipe.call("Browser.getWindowBounds", "{}", {}, 10ms));
        EXPECT_FALSE(pipe.hung());
    }
    {
        auto io = std::make_unique<MemoryPipe>();
        // Has to be set before the move, which leaves io empty.
        io->refuseWrites = true;
        pexolin::DevToolsPipe pipe(std::move(io), {}, pexolin::PipeLimits { .writeTimeout = 10ms });
        auto refused = pipe.call("Browser.getWindowBounds");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Browser.getWindowBounds: the browser did not take the command within 10 ms");
        EXPECT_TRUE(pipe.hung());
        // One command not taken is enough to close the pipe, whereas the unanswered commands above
        // left it open.
        EXPECT_TRUE(pipe.closed());
    }
}

TEST(DevToolsPipe, AWriteToAPipeNobodyReadsEndsAtItsDeadline)
{
    // commands[0] stays open until the end although nobody reads it. Without a reader the write
    // would fail at once instead of waiting.
    int commands[2];
    ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
    int events[2];
    ASSERT_EQ(::pipe2(events, O_CLOEXEC), 0);
    pexolin::DevToolsPipe pipe(pexolin::adoptPipeEnds(commands[1], events[0]), {}, pexolin::PipeLimits { .writeTimeout = 100ms });
    // Larger than the pipe holds: part of it goes, then the write waits for
    // a reader that never comes.
    auto const stuck = pipe.call("Runtime.evaluate", R"({"expression":")" + std::string(1 << 20, 'x') + "\"}", {}, 1s);
    ASSERT_FALSE(stuck);
    EXPECT_TRUE(pipe.hung());
    // Part of the command is already in the pipe without its closing NUL, so anything sent later
    // would run into it.
    EXPECT_TRUE(pipe.closed());
    ::close(commands[0]);
    ::close(events[1]);
}
