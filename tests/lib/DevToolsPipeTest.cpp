#include "DevToolsPipe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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
        pipe = std::make_unique<pexolin::DevToolsPipe>(commands[1], events[0]);
    }
    ~Browser()
    {
        pipe.reset();
        ::close(m_commands);
        if (m_events >= 0)
            ::close(m_events);
    }

    void send(std::string const& messages)
    {
        ASSERT_EQ(::write(m_events, messages.data(), messages.size()), static_cast<ssize_t>(messages.size()));
    }
    void leave() { ::close(std::exchange(m_events, -1)); }

    std::string received()
    {
        char buffer[4096];
        auto const got = ::read(m_commands, buffer, sizeof buffer);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    }

    std::unique_ptr<pexolin::DevToolsPipe> pipe;

private:
    int m_commands { -1 };
    int m_events { -1 };
};

std::string const nul(1, '\0');

std::string methodOf(std::expected<std::optional<rapidjson::Document>, std::string> const& event)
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
    EXPECT_EQ(browser.received(),
        R"({"id":1,"method":"Page.enable","sessionId":"S1","params":{}})" + nul + R"({"id":2,"method":"Browser.close","params":{}})" + nul);
}

TEST(DevToolsPipe, TakesItsOwnAnswerAndKeepsEventsInOrder)
{
    Browser browser;
    browser.send(R"({"method":"Target.targetCreated","params":{"n":1}})" + nul + R"({"id":7,"result":{"stale":true}})" + nul
        + R"({"id":1,"result":{"product":"Chrome"}})" + nul + R"({"method":"Page.loadEventFired","params":{},"sessionId":"S"})" + nul);
    auto answer = browser.pipe->call("Browser.getVersion");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_STREQ((*answer)["product"].GetString(), "Chrome");

    EXPECT_EQ(methodOf(browser.pipe->nextEvent(0ms)), "Target.targetCreated");
    EXPECT_EQ(methodOf(browser.pipe->nextEvent(0ms)), "Page.loadEventFired");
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
    EXPECT_EQ(refused.error(), "Target.attachToTarget: Not allowed");

    auto late = browser.pipe->call("Browser.getVersion", "{}", {}, 50ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "Browser.getVersion: no answer within 50 ms");
    // The late answer, when it comes, is not taken for the next call's.
    browser.send(R"({"id":2,"result":{"late":true}})" + nul + R"({"id":3,"result":{"late":false}})" + nul);
    auto next = browser.pipe->call("Browser.getVersion");
    ASSERT_TRUE(next) << next.error();
    EXPECT_FALSE((*next)["late"].GetBool());
}

TEST(DevToolsPipe, JoinsAMessageThatArrivesInPieces)
{
    Browser browser;
    std::string const body(300 * 1024, 'x');
    browser.send(R"({"id":1,"result":{"body":")" + body.substr(0, 1000));
    browser.send(body.substr(1000) + "\"}}" + nul);
    auto answer = browser.pipe->call("Fetch.getResponseBody");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["body"].GetStringLength(), body.size());
}

TEST(DevToolsPipe, FailsForGoodOnceTheBrowserHasGone)
{
    Browser browser;
    browser.send(R"({"method":"Target.targetDestroyed","params":{}})" + nul);
    browser.leave();
    auto answer = browser.pipe->call("Browser.getVersion");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Browser.getVersion: the browser has gone (it closed its end of the pipe)");
    // What came before the end is still delivered, then the failure.
    EXPECT_EQ(methodOf(browser.pipe->nextEvent(0ms)), "Target.targetDestroyed");
    auto after = browser.pipe->nextEvent(1s);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "the browser has gone (it closed its end of the pipe)");
    EXPECT_TRUE(browser.pipe->closed());
}

TEST(DevToolsPipe, FailsOnSomethingThatIsNotTheProtocol)
{
    for (std::string const& text : { std::string("not json"), std::string("[1,2]") }) {
        Browser browser;
        browser.send(text + nul);
        auto event = browser.pipe->nextEvent(1s);
        ASSERT_FALSE(event) << text;
        EXPECT_EQ(event.error(), "the browser sent something that is not a protocol message");
    }
}
