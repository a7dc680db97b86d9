/*
 * Drives a BrowserWindow against scripted browsers and checks how it serves its page, answers the
 * page's calls, and recovers from crashes, hangs and deaths. The fixture's create() gives the
 * window a function that makes a new ScriptedBrowser for each start, and start() runs the window
 * on a second thread until its page is served. Tests then push DevTools messages through
 * browser(n) and poll the commands that browser recorded, or the window's log. Since the window
 * works in parallel, a check that something did not happen comes after a later call has been
 * answered.
 */
#include "BrowserWindow.h"

#include "PollUntil.h"
#include "ScriptedBrowser.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;

namespace pexolin::test {

namespace {

// A window over scripted browsers: each start of the browser is a new
// ScriptedBrowser, kept in `browsers`. The window runs on a thread of its own,
// as it runs on the program's main thread.
class BrowserWindowTest : public ::testing::Test {
protected:
    void SetUp() override { context = std::make_unique<ShellContext>(buildShellContext(embeddedAssets())); }

    void TearDown() override
    {
        // A test that called finish() has joined already, so this is for those that leave the
        // window running or stop at a failed ASSERT. Destroying a thread that is still joinable
        // would terminate the whole test program.
        if (window && runner.joinable()) {
            window->requestClose();
            runner.join();
        }
    }

    // Builds a window without running it. The window calls the first function again for each
    // restart, on the runner's thread once start() has been called, so the vector and the log each
    // have a lock.
    std::expected<std::unique_ptr<BrowserWindow>, Failure> create()
    {
        return BrowserWindow::create(
            *context,
            [this]() -> std::expected<StartedBrowser, Failure> {
                auto browser = std::make_shared<ScriptedBrowser>();
                // Must come before started(), which reads endsAtStart to decide whether the
                // browser is dead from the outset.
                if (prepare)
                    prepare(*browser);
                std::lock_guard lock(m_browsersLock);
                browsers.push_back(browser);
                return browser->started(browser);
            },
            [this](std::string const& line) {
                std::lock_guard lock(m_logLock);
                m_log.push_back(line);
            });
    }

    // Returns void because the ASSERT macros return from the function they stand in. Once the 200
    // answer is seen, the page's execution context exists too, so tests can call
    // executionContext() straight away.
    void start()
    {
        auto created = create();
        ASSERT_TRUE(created) << created.error().message;
        window = std::move(*created);
        runner = std::thread([this] { status = window->run(); });
        ASSERT_TRUE(browser(0).waitFor("Fetch.fulfillRequest", R"("responseCode":200)")) << "the page was not served";
    }

    // Runs to the end; the window's exit status.
    int finish()
    {
        // Returns only when run() does, so the test must have caused the window to end first.
        // Afterwards the runner is no longer joinable and TearDown leaves it alone.
        runner.join();
        return status;
    }

    // Waits because a restart happens on the window's thread, some time after the test caused it.
    // The reference stays good when the vector grows, since the vector holds shared pointers. If
    // the browser never started, at() throws after the failure is reported.
    ScriptedBrowser& browser(std::size_t index)
    {
        EXPECT_TRUE(pollUntil(
            [&] {
                std::lock_guard lock(m_browsersLock);
                return browsers.size() > index;
            },
            60s))
            << "browser " << index << " was never started";
        std::lock_guard lock(m_browsersLock);
        return *browsers.at(index);
    }

    // Searches the whole log from the start of the test, so a line written before the call also
    // matches; the text must tell one occurrence from another, as "in 1 s" and "in 2 s" do.
    bool logged(std::string const& text)
    {
        return pollUntil(
            [&] {
                std::lock_guard lock(m_logLock);
                return std::any_of(m_log.begin(), m_log.end(), [&](auto const& line) { return line.find(text) != std::string::npos; });
            },
            20s);
    }

    // The page calls `greet` through the binding from execution context
    // `context`, with call id `id`.
    static std::string bindingCall(int context, int id)
    {
        // The payload is JSON carried inside a JSON string, so it is quoted and escaped once more
        // when it goes into the event.
        auto const payload = R"({"id":)" + std::to_string(id) + R"(,"cmd":"greet","args":{"name":"Ana"}})";
        return R"({"method":"Runtime.bindingCalled","sessionId":"S1","params":{"name":"pexolinShell","payload":)" + jsonQuote(payload)
            + R"(,"executionContextId":)" + std::to_string(context) + "}}";
    }
    // The text looked for in the script the window evaluates. The "id:" before and the comma after
    // the number keep ids apart: "id:1,ok:true" is not found in "id:1001,ok:true".
    static std::string answered(int id) { return "id:" + std::to_string(id) + ",ok:true"; }

    std::unique_ptr<ShellContext> context;
    // Runs on each new browser before the window gets it; empty means the browser keeps its
    // defaults.
    std::function<void(ScriptedBrowser&)> prepare;
    std::vector<std::shared_ptr<ScriptedBrowser>> browsers;
    std::unique_ptr<BrowserWindow> window;
    std::thread runner;
    // Stays -1 until run() returns, so an exit status of 0 cannot be mistaken for one that was
    // never set.
    std::atomic<int> status { -1 };

private:
    std::mutex m_browsersLock;
    std::mutex m_logLock;
    std::vector<std::string> m_log;
};

}

TEST_F(BrowserWindowTest, CallsCountOnlyFromThePagesOwnTopDocument)
{
    start();
    auto& b = browser(0);
    struct Case {
        char const* what;
        char const* context; // a Runtime.executionContextCreated context, id 50 + index
        bool counts;
    };
    // The first case alone has our origin, the default world and frame F1 together; each of the
    // others misses at least one of the three.
    Case const cases[] = {
        { "the main frame's default world of our origin",
            R"("origin":"https://pexolin-admin.invalid","auxData":{"isDefault":true,"frameId":"F1"})", true },
        { "another frame of our origin", R"("origin":"https://pexolin-admin.invalid","auxData":{"isDefault":true,"frameId":"F2"})", false },
        { "an isolated world of the main frame", R"("origin":"https://pexolin-admin.invalid","auxData":{"isDefault":false,"frameId":"F1"})",
            false },
        { "the main frame of another origin", R"("origin":"http://localhost:3000","auxData":{"isDefault":true,"frameId":"F1"})", false },
        { "a frame of another origin", R"("origin":"http://localhost:3000","auxData":{"isDefault":true,"frameId":"F2"})", false },
    };
    // Case calls take ids 1 to 5 and the calls that follow them 1001 to 1005, so the answers
    // cannot be confused. The context id is taken before the increment: the first case pairs
    // context 50 with call 1.
    int id = 0;
    for (auto const& c : cases) {
        int const contextId = 50 + id;
        // Every context is announced after the page's, so the case's context
        // is the last one the window heard of.
        b.send(R"({"method":"Runtime.executionContextCreated","sessionId":"S1","params":{"context":{"id":)" + std::to_string(contextId)
            + "," + c.context + "}}}");
        b.send(bindingCall(contextId, ++id));
        // A call from the page's own context after it is answered, so the
        // case's call has been dealt with by then.
        b.send(
            R"({"method":"Runtime.executionContextCreated","sessionId":"S1","params":{"context":{"id":99,"origin":"https://pexolin-admin.invalid","auxData":{"isDefault":true,"frameId":"F1"}}}})");
        b.send(bindingCall(99, 1000 + id));
        ASSERT_TRUE(b.waitFor("Runtime.evaluate", answered(1000 + id))) << c.what;
        EXPECT_EQ(b.count("Runtime.evaluate", answered(id)), c.counts ? 1 : 0) << c.what;
    }
}

TEST_F(BrowserWindowTest, MessagesThatDoNotParseAreDroppedAndTheNextCallIsStillAnswered)
{
    start();
    auto& b = browser(0);
    int const page = b.executionContext();
    auto console = [](std::string const& value) {
        return R"({"method":"Runtime.consoleAPICalled","sessionId":"S1","params":{"type":"log","args":[{"type":"string","value":")" + value
            + R"("}],"executionContextId":1}})";
    };
    b.send(console(R"(\uD800)"));                        // a lone high surrogate
    b.send(console(R"(\uDC00 and \uD83D)"));             // a lone low one, a pair cut by a preview
    b.send(console(R"(\\uD800 is text, \uD83D\uDE00)")); // an escaped backslash, a whole pair
    // Two ways to be unusable: this one is not JSON, while the next is valid JSON but an array
    // instead of an object.
    b.send("{not json");
    b.send("[1,2,3]");
    // The first 40 bytes arrive without a closing NUL, so the window has to keep them and join the
    // rest before parsing. Its answer also shows that the bad messages before it did not break the
    // stream.
    b.sendInPieces(bindingCall(page, 1), 40); // a message that arrives in pieces
    ASSERT_TRUE(b.waitFor("Runtime.evaluate", answered(1)));
    EXPECT_TRUE(logged("dropped a message from the browser that could not be read"));
    // Still the first browser: unreadable messages are no reason to restart it.
    EXPECT_EQ(window->browserStarts(), 1);

    // "minimizarApp"'s command still works, and "cerrarApp"'s ends the window.
    auto const minimize = R"({"id":2,"cmd":"plugin:window|minimize","args":{"label":"main"}})";
    b.send(R"({"method":"Runtime.bindingCalled","sessionId":"S1","params":{"name":"pexolinShell","payload":)" + jsonQuote(minimize)
        + R"(,"executionContextId":)" + std::to_string(page) + "}}");
    EXPECT_TRUE(b.waitFor("Browser.setWindowBounds", R"("windowState":"minimized")"));
    auto const close = R"({"id":3,"cmd":"plugin:window|close","args":{"label":"main"}})";
    b.send(R"({"method":"Runtime.bindingCalled","sessionId":"S1","params":{"name":"pexolinShell","payload":)" + jsonQuote(close)
        + R"(,"executionContextId":)" + std::to_string(page) + "}}");
    // Joining first makes the counts below final. The close call leads to Browser.close, upon
    // which the scripted browser destroys its target and goes.
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(b.count("Browser.close"), 1);
    EXPECT_EQ(window->browserStarts(), 1);
}

TEST_F(BrowserWindowTest, ACrashedPageIsLoadedAgainAndItsStaleContextForgotten)
{
    start();
    auto& b = browser(0);
    int const stale = b.executionContext();
    // This event comes at browser level and names the target; the second crash below is reported
    // as Inspector.targetCrashed within session S1. Both must lead to a reload.
    b.send(R"({"method":"Target.targetCrashed","params":{"targetId":"T1","status":"killed","errorCode":9}})");
    // The page was loaded less than a minute ago: it comes back after a second.
    EXPECT_TRUE(logged("the page's process ended (killed); loading the page again in 1 s"));
    // Sent while the page is down, from the context that died with it.
    b.send(bindingCall(stale, 1));
    // Two, because the load made by start() is counted as well; the third navigation further down
    // follows the second crash.
    ASSERT_TRUE(b.waitFor("Page.navigate", "pexolin-admin.invalid/index.html", 2));
    // The navigation is recorded before the page is served, and only serving it creates the new
    // context. Without this wait the next call could still carry the stale id.
    ASSERT_TRUE(pollUntil([&] { return b.executionContext() > stale; }));
    b.send(bindingCall(b.executionContext(), 2));
    ASSERT_TRUE(b.waitFor("Runtime.evaluate", answered(2)));
    // Call 2 was sent after call 1 and has been answered, so a missing answer to call 1 is final.
    EXPECT_EQ(b.count("Runtime.evaluate", answered(1)), 0) << "a call from the dead page's context";

    // Again at once: twice as long.
    b.send(R"({"method":"Inspector.targetCrashed","sessionId":"S1","params":{}})");
    EXPECT_TRUE(logged("loading the page again in 2 s"));
    EXPECT_TRUE(b.waitFor("Page.navigate", "pexolin-admin.invalid/index.html", 3));
    EXPECT_EQ(window->browserStarts(), 1);
}

TEST_F(BrowserWindowTest, ABrowserThatDiesIsStartedAgainAndOnlyACloseEndsTheWindow)
{
    start();
    browser(0).die();
    // No exit code was set, so the scripted process reports a signal as its end.
    EXPECT_TRUE(logged("the browser ended by itself (signal 11 (Segmentation fault)); starting it again"));
    auto& second = browser(1);
    // Each browser records its own commands, so this is the new browser's page and not the one
    // served before the death.
    ASSERT_TRUE(second.waitFor("Fetch.fulfillRequest", R"("responseCode":200)"));
    second.send(bindingCall(second.executionContext(), 1));
    ASSERT_TRUE(second.waitFor("Runtime.evaluate", answered(1)));

    // A person closes the window: its target goes before the browser ends.
    second.send(R"({"method":"Target.targetDestroyed","params":{"targetId":"T1"}})");
    // The order decides the outcome: a death on its own brings a restart, as above, while a death
    // after the target was destroyed counts as a close and ends the window with status 0.
    second.die();
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(window->browserStarts(), 2);
}

TEST_F(BrowserWindowTest, AHungBrowserIsEndedAndStartedAgain)
{
    start();
    // Commands are still accepted and recorded, so the missing answers are the window's one sign
    // of trouble. It then has to end the process itself, which sets ended() and gives signal 9
    // where die() would give signal 11.
    browser(0).stopAnswering();
    EXPECT_TRUE(logged("the browser stopped answering and was ended (signal 9 (Killed)); starting it again"));
    EXPECT_TRUE(browser(0).ended());
    EXPECT_TRUE(browser(1).waitFor("Fetch.fulfillRequest", R"("responseCode":200)"));
}

TEST_F(BrowserWindowTest, ACloseAskedFromAnotherThreadEndsTheWindowWhileTheBrowserIsDown)
{
    // Every restart fails at once: the window waits between tries and still
    // takes the tray's Quit.
    start();
    // Set before die(), since the window's thread reads it as soon as it restarts the browser.
    prepare = [](ScriptedBrowser& b) { b.endsAtStart = true; };
    browser(0).die();
    // Waiting for this line makes sure the close arrives after a restart has failed, when no
    // browser is there to take a Browser.close.
    EXPECT_TRUE(logged("the browser could not be started again"));
    window->requestClose();
    EXPECT_EQ(finish(), 0);
}

TEST_F(BrowserWindowTest, HistoryIsEmptiedOnceThePageShowsAndTheTopFrameStaysOnIt)
{
    start();
    auto& b = browser(0);
    ASSERT_TRUE(b.waitFor("Page.resetNavigationHistory"));
    // A load the interception never saw takes the top frame elsewhere.
    b.send(R"({"method":"Page.frameNavigated","sessionId":"S1","params":{"frame":{"id":"F1","url":"file:///tmp/dropped.html"}}})");
    // The first navigation came from start(); the second is the window bringing frame F1 back to
    // its own page, after which the history is emptied a second time.
    ASSERT_TRUE(b.waitFor("Page.navigate", "pexolin-admin.invalid/index.html", 2));
    EXPECT_TRUE(b.waitFor("Page.resetNavigationHistory", {}, 2));
    // The framed application's own navigations are its business.
    b.send(
        R"({"method":"Page.frameNavigated","sessionId":"S1","params":{"frame":{"id":"F2","parentId":"F1","url":"http://localhost:3000/"}}})");
    b.send(bindingCall(b.executionContext(), 1));
    // The window has handled the F2 event by the time it answers this later call, so the count of
    // two is final. A reaction to the framed application would have made it three.
    ASSERT_TRUE(b.waitFor("Runtime.evaluate", answered(1)));
    EXPECT_EQ(b.count("Page.navigate"), 2);
}

TEST_F(BrowserWindowTest, OurOriginIsServedToTheMainFrameOnly)
{
    start();
    auto& b = browser(0);
    struct Case {
        char const* frame;
        char const* url;
        char const* resourceType;
        char const* answer;
    };
    // F1 is the main frame. Our origin gets 200 there and 404 in F2, even for the same document;
    // another origin is aborted in F1 but let through in F2.
    Case const cases[] = {
        { "F1", "https://pexolin-admin.invalid/index.html", "Document", R"("responseCode":200)" },
        { "F2", "https://pexolin-admin.invalid/index.html", "Document", R"("responseCode":404)" },
        { "F2", "https://pexolin-admin.invalid/assets/index.js", "Script", R"("responseCode":404)" },
        { "F1", "http://localhost:3000/elsewhere", "Document", R"("errorReason":"Aborted")" },
        { "F2", "http://localhost:3000/app", "Document", "Fetch.continueRequest" },
    };
    int n = 0;
    for (auto const& c : cases) {
        // The scripted browser numbers its own requests R1, R2 and so on, so a Q id is not one of
        // its navigations and a 200 for it loads no new page.
        auto const requestId = "Q" + std::to_string(++n);
        b.send(R"({"method":"Fetch.requestPaused","sessionId":"S1","params":{"requestId":")" + requestId + R"(","request":{"url":")" + c.url
            + R"("},"frameId":")" + c.frame + R"(","resourceType":")" + c.resourceType + R"("}})");
        // The id and the answer must be in the same command. The answer is either a piece of its
        // text or, for Fetch.continueRequest, its method.
        ASSERT_TRUE(pollUntil([&] {
            auto const sent = b.commands();
            return std::any_of(sent.begin(), sent.end(), [&](auto const& command) {
                return command.text.find(R"("requestId":")" + requestId + "\"") != std::string::npos
                    && (command.text.find(c.answer) != std::string::npos || command.method == c.answer);
            });
        })) << c.frame
            << " " << c.url;
    }
}

TEST_F(BrowserWindowTest, PermissionsTheBrowserDoesNotKnowAreLeftOut)
{
    struct Case {
        std::set<std::string> unknown;
        char const* grantedTogether; // the last grant's list; null when none is made together
    };
    // Each of the three names is tried alone, then the known ones together if there are at least
    // two. With one name refused that makes 3 + 1 = 4 grants; with two or three refused it stays
    // at 3.
    Case const cases[] = {
        { {}, R"(["localNetworkAccess","loopbackNetwork","localNetwork"])" },
        { { "localNetworkAccess" }, R"(["loopbackNetwork","localNetwork"])" },
        { { "loopbackNetwork", "localNetwork" }, nullptr },
        { { "localNetworkAccess", "loopbackNetwork", "localNetwork" }, nullptr },
    };
    for (auto const& c : cases) {
        prepare = [&](ScriptedBrowser& b) { b.unknownPermissions = c.unknown; };
        // The grants are made inside create(), so the window need not run and the counts are final
        // when it returns.
        auto created = create();
        ASSERT_TRUE(created) << created.error().message;
        auto& b = *browsers.back();
        auto const grants = b.count("Browser.grantPermissions");
        EXPECT_EQ(grants, 3 + (c.grantedTogether ? 1 : 0));
        if (c.grantedTogether) {
            EXPECT_EQ(b.count("Browser.grantPermissions", c.grantedTogether), 1);
        }
        // The brackets make this match the single-name list only, not the combined one. A refused
        // grant is counted too, as commands are recorded before they are answered.
        EXPECT_EQ(b.count("Browser.grantPermissions", R"(["localNetworkAccess"])"), 1) << "each name alone first";
    }
    EXPECT_TRUE(logged("the browser knows none of the permissions"));
}

TEST_F(BrowserWindowTest, ABrowserThatEndsAtStartSaysWhy)
{
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    auto const profile = std::filesystem::temp_directory_path() / ("pexolin-profile-" + std::to_string(::getpid()));
    std::filesystem::create_directories(profile);
    // gethostname need not write a terminator when it cuts a long name; the last byte is zeroed
    // here and never offered to it.
    char host[256] {};
    ::gethostname(host, sizeof host - 1);
    struct Case {
        int exitCode;
        bool lockLive;
        char const* error;
    };
    // Only exit status 0 together with a live lock means that the profile is in use; either one
    // alone gives the general message with the exit status.
    Case const cases[] = {
        { 0, true, "the browser profile is in use by another window" },
        { 0, false, "the browser ended as it started (exit status 0)" },
        { 1, true, "the browser ended as it started (exit status 1)" },
    };
    for (auto const& c : cases) {
        // Creating a link fails if the name exists, so the one from the previous case goes first;
        // on the first pass there is nothing to remove and that is no error.
        std::filesystem::remove(profile / "SingletonLock");
        // A live lock names this very process; a stale one a process that cannot exist.
        std::filesystem::create_symlink(
            std::string(host) + "-" + (c.lockLive ? std::to_string(::getpid()) : "2147483647"), profile / "SingletonLock");
        // Uses its own start function because the profile path has to be set on the
        // StartedBrowser, which the fixture's create() does not do.
        auto created = BrowserWindow::create(*context,
            [&]() -> std::expected<StartedBrowser, Failure> {
                auto b = std::make_shared<ScriptedBrowser>();
                b->exitCode = c.exitCode;
                b->endsAtStart = true;
                auto started = b->started(b);
                started.profile = profile.string();
                return started;
            },
            {});
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().message, c.error);
    }
    std::filesystem::remove_all(profile);
}

}
