// The protocol client over the Windows pipe I/O, with the pipe made as the
// browser's is: the end read here is overlapped, so that waits have a limit.

#include "BrowserProcess.h"
#include "DevToolsPipe.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>
#include <utility>

using namespace std::chrono_literals;

namespace {

std::string const nul(1, '\0');

// Plays the browser over two pipes from makeBrowserPipe: the client gets the first end of each,
// this class keeps the second. Either direction can be closed on its own, and a closed handle
// becomes null so that the destructor does not close it again.
class Browser {
public:
    Browser()
    {
        // The flag is false for the pipe the client writes to and true for the one it reads from.
        auto commands = pexolin::makeBrowserPipe(false);
        auto events = pexolin::makeBrowserPipe(true);
        EXPECT_TRUE(commands && events);
        m_commands = static_cast<HANDLE>(commands->second);
        m_events = static_cast<HANDLE>(events->second);
        pipe = std::make_unique<pexolin::DevToolsPipe>(commands->first, events->first);
    }
    ~Browser()
    {
        pipe.reset();
        if (m_commands)
            CloseHandle(m_commands);
        if (m_events)
            CloseHandle(m_events);
    }

    bool send(std::string const& bytes)
    {
        DWORD written = 0;
        // A short write counts as a failure too, so true means that the whole text is in the pipe.
        return WriteFile(m_events, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
    }
    // Reads until `size` bytes have come.
    std::string receive(std::size_t size)
    {
        // The result may be shorter than asked if the pipe ends or a read fails, and longer if the
        // last chunk brings more, since chunks are appended whole.
        std::string got;
        char chunk[65536];
        DWORD read = 0;
        while (got.size() < size && ReadFile(m_commands, chunk, sizeof chunk, &read, nullptr) && read > 0)
            got.append(chunk, read);
        return got;
    }
    void stopWriting() { CloseHandle(std::exchange(m_events, nullptr)); }
    void stopReading() { CloseHandle(std::exchange(m_commands, nullptr)); }

    std::unique_ptr<pexolin::DevToolsPipe> pipe;

private:
    HANDLE m_commands { nullptr };
    HANDLE m_events { nullptr };
};

}

TEST(DevToolsPipeWindows, WaitsWithALimitAndStillTakesWhatComesLater)
{
    Browser browser;
    // Nothing comes: the wait ends, and the read it started stays pending.
    auto none = browser.pipe->nextEvent(100ms);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(*none);
    auto late = browser.pipe->call("Browser.getVersion", "{}", {}, 100ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "Browser.getVersion: no answer within 100 ms");

    // The read left pending by the earlier waits receives these bytes, so the client must keep
    // that read and its buffer between calls or they would be lost. The answer to id 1 belongs to
    // the call that timed out and is passed over; the event behind it is returned.
    ASSERT_TRUE(browser.send(R"({"id":1,"result":{"late":true}})" + nul + R"({"method":"Target.targetCreated","params":{}})" + nul));
    auto event = browser.pipe->nextEvent(5s);
    ASSERT_TRUE(event && *event);
    EXPECT_STREQ((**event)["method"].GetString(), "Target.targetCreated");
    // The next call gets id 2, so its answer can be queued before the call is made.
    ASSERT_TRUE(browser.send(R"({"id":2,"result":{"product":"Edge"}})" + nul));
    auto answer = browser.pipe->call("Browser.getVersion");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_STREQ((*answer)["product"].GetString(), "Edge");
}

TEST(DevToolsPipeWindows, CarriesMessagesLargerThanThePipeHolds)
{
    Browser browser;
    std::string const body(300 * 1024, 'x');
    // The exact bytes the client must send. Their number also tells the other thread when the
    // command is complete.
    auto const expected = std::string(R"({"id":1,"method":"Fetch.fulfillRequest","params":{"body":")") + body + "\"}}" + nul;
    std::string command;
    // The browser reads the large command, then answers with a larger body.
    std::thread other([&] {
        // This needs its own thread: the command is larger than the pipe holds, so the call cannot
        // finish writing until somebody reads.
        command = browser.receive(expected.size());
        browser.send(R"({"id":1,"result":{"body":")" + body + body + "\"}}" + nul);
    });
    auto answer = browser.pipe->call("Fetch.fulfillRequest", R"({"body":")" + body + "\"}", {}, 30s);
    // Joined before the ASSERT, which may return from the test: destroying a thread that is still
    // joinable ends the program. The join also ensures that command is fully written before it is
    // compared.
    other.join();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["body"].GetStringLength(), 2 * body.size());
    EXPECT_EQ(command, expected);
}

TEST(DevToolsPipeWindows, FailsForGoodOnceTheBrowserHasClosedItsEnds)
{
    {
        Browser browser;
        // The browser could still read commands here; the client learns that it has gone from the
        // pipe it reads.
        browser.stopWriting();
        auto answer = browser.pipe->call("Browser.getVersion");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, "Browser.getVersion: the browser has gone (it closed its end of the pipe)");
        EXPECT_TRUE(browser.pipe->closed());
    }
    {
        Browser browser;
        browser.stopReading();
        // post() waits for no answer, yet it fails because the write itself finds no reader. Only
        // the start of the message is compared, as the rest gives the particular cause.
        auto posted = browser.pipe->post("Browser.close");
        ASSERT_FALSE(posted);
        EXPECT_TRUE(posted.error().message.starts_with("the browser has gone (writing to it failed: ")) << posted.error().message;
    }
}

TEST(DevToolsPipeWindows, AWriteTheBrowserDoesNotReadEndsAtItsDeadline)
{
    // The pipes are made directly rather than through Browser, because this client needs its own
    // write limit. The browser's ends stay open until the last lines, so the write has to wait
    // instead of failing for want of a reader.
    auto commands = pexolin::makeBrowserPipe(false);
    auto events = pexolin::makeBrowserPipe(true);
    ASSERT_TRUE(commands && events);
    pexolin::DevToolsPipe pipe(pexolin::adoptPipeEnds(commands->first, events->first), {}, pexolin::PipeLimits { .writeTimeout = 200ms });
    // More than the pipe holds, and nobody reads: part of it goes, then the
    // write is given up at its deadline instead of holding the program.
    auto const stuck = pipe.call("Runtime.evaluate", R"({"expression":")" + std::string(1 << 20, 'x') + "\"}", {}, 1s);
    ASSERT_FALSE(stuck);
    EXPECT_TRUE(pipe.hung());
    CloseHandle(static_cast<HANDLE>(commands->second));
    CloseHandle(static_cast<HANDLE>(events->second));
}
