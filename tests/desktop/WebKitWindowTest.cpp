/*
 * Tests a live WebKit window from the page's side: scripts run in the page, and their results, the
 * web view's address and the window's state show what the shell allowed. The fixture builds a
 * shell around one small embedded page and waits until it has loaded. Asynchronous work advances
 * only while spinUntil turns the main loop, so a test triggers something and then spins until its
 * effect shows. The navigation tests add a loopback web server on its own threads, whose log of
 * requested paths tells whether a request really went out. One test needs no window and checks how
 * renderer names are classified.
 */
#include "WebKitWindow.h"

#include "Brotli.h"
#include "GlRenderer.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The shell's window and web view in this process, under the X server that
// with-xvfb.sh provides. Calls are made from the page's own main world, the way
// the page makes them, so they pass through the bridge world and the ACL.

namespace pexolin {
namespace {

std::vector<std::uint8_t> const pageHtml = [] {
    std::string_view const html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>test page</title></head>"
                                  "<body><p id=\"p\">shell test page</p></body></html>";
    return std::vector<std::uint8_t>(html.begin(), html.end());
}();
// Built from pageHtml, so it must stay below it: globals of one source file are initialised from
// top to bottom. The asset carries the compressed bytes together with the uncompressed size.
std::vector<std::uint8_t> const pageHtmlZ = *brotliCompress(pageHtml);
EmbeddedAsset const testAssets[] = { { "/index.html", "text/html", pageHtmlZ, pageHtml.size() } };

// Spins the main loop until `done` or the deadline; GTK is single-threaded.
template<typename Predicate>
bool spinUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(15))
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    // The loop below blocks until some event arrives. This timer wakes it every 20 ms, so that the
    // deadline and conditions changed by other threads are noticed even when GTK has nothing to
    // do.
    guint const tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    // Asked once more, so a condition met by the very last iteration still counts as success.
    return done();
}

// A web server on loopback for the navigation tests, answering on threads of
// its own (the web view may open connections before it sends anything):
// "/redirect" sends the client to "/landing", "/leave" is a page that sends
// itself to "/left", anything else is a small page. Remembers the paths
// asked for.
class LoopbackSite {
public:
    LoopbackSite()
    {
        // At most eight connections are answered at the same time, each on a worker thread; the
        // test's own thread is busy spinning the GTK loop.
        m_service = g_threaded_socket_service_new(8);
        GError* error = nullptr;
        // Picks a free port, so parallel test runs do not collide; 0 means that it failed.
        m_port = g_socket_listener_add_any_inet_port(G_SOCKET_LISTENER(m_service), nullptr, &error);
        EXPECT_NE(m_port, 0) << (error ? error->message : "");
        // The log outlives this object while a connection is still being answered.
        g_signal_connect_data(
            m_service, "run", G_CALLBACK(+[](GThreadedSocketService*, GSocketConnection* connection, GObject*, gpointer log) -> gboolean {
                // The handler owns a heap-allocated shared_ptr of its own, deleted by the
                // closure's destroy callback. The first dereference gives that shared_ptr, the
                // second the log.
                answer(connection, **static_cast<std::shared_ptr<Log>*>(log));
                return TRUE;
            }),
            new std::shared_ptr<Log>(m_log), [](gpointer log, GClosure*) { delete static_cast<std::shared_ptr<Log>*>(log); },
            GConnectFlags {});
        g_socket_service_start(m_service);
    }

    ~LoopbackSite()
    {
        // Stop taking connections first, then close the listening socket, then give up the
        // reference.
        g_socket_service_stop(m_service);
        g_socket_listener_close(G_SOCKET_LISTENER(m_service));
        g_object_unref(m_service);
    }

    // 127.0.0.1 rather than localhost: the listener takes any address, and
    // the name might resolve to ::1.
    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path); }

    // Matches the exact path. The log is never cleared, so a path that was asked for once stays
    // asked: a test that waits for a new request needs a path it has not used before.
    bool asked(std::string_view path) const
    {
        std::lock_guard lock(m_log->mutex);
        return std::find(m_log->paths.begin(), m_log->paths.end(), path) != m_log->paths.end();
    }

private:
    // Written by the worker threads and read by the test's thread, so the paths are touched only
    // under the mutex.
    struct Log {
        std::mutex mutex;
        std::vector<std::string> paths;
    };

    static void answer(GSocketConnection* connection, Log& log)
    {
        // A connection the web view opens but never uses would otherwise hold its worker for good.
        // After 10 seconds the read fails and the worker returns without logging anything.
        g_socket_set_timeout(g_socket_connection_get_socket(connection), 10);
        // Requests are small; the whole head arrives in one read on loopback.
        char buffer[4096];
        auto* input = g_io_stream_get_input_stream(G_IO_STREAM(connection));
        gssize const got = g_input_stream_read(input, buffer, sizeof buffer - 1, nullptr, nullptr);
        if (got <= 0)
            return;
        std::string_view const head(buffer, static_cast<std::size_t>(got));
        // Cuts the path out of the request line. For "GET /redirect HTTP/1.1" the first space is
        // at 3, so start is 4; the next space is at 13, which leaves 9 characters, "/redirect".
        auto const start = head.find(' ') + 1;
        std::string const path(head.substr(start, head.find(' ', start) - start));
        {
            // Logged before the reply is written, so once a page has seen the answer, asked() is
            // already true for that path.
            std::lock_guard lock(log.mutex);
            log.paths.push_back(path);
        }
        std::string reply;
        if (path == "/redirect") {
            // The client follows this with a request of its own for "/landing", which is logged
            // separately and gets the ordinary small page.
            reply = "HTTP/1.1 302 Found\r\nLocation: /landing\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        } else {
            // The title differs from the embedded page's "test page", so a test can tell which
            // document it is looking at.
            std::string const body = path == "/leave" ? "<script>location.href = '/left';</script>"
                                                      : "<title>elsewhere</title><p>elsewhere</p>";
            reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size())
                + "\r\nConnection: close\r\n\r\n" + body;
        }
        auto* output = g_io_stream_get_output_stream(G_IO_STREAM(connection));
        g_output_stream_write_all(output, reply.data(), reply.size(), nullptr, nullptr, nullptr);
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    }

    GSocketService* m_service { nullptr };
    guint16 m_port { 0 };
    std::shared_ptr<Log> m_log { std::make_shared<Log>() };
};

class WebKitWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The context comes first because create takes it by reference. A failed assertion in here
        // keeps the test body from running.
        context = std::make_unique<ShellContext>(buildShellContext(testAssets));
        auto created = WebKitWindow::create(*context);
        ASSERT_TRUE(created) << created.error().message;
        shell = std::move(*created);
        ASSERT_TRUE(spinUntil([&] { return !webkit_web_view_is_loading(shell->webView()); }));
        ASSERT_STREQ(webkit_web_view_get_uri(shell->webView()), "pexolin://localhost/index.html");
    }

    // Runs `body` as an async function in the page's main world; its result as text.
    std::string inPage(std::string const& body)
    {
        struct Result {
            std::optional<std::string> value;
        } result;
        // Returns at once; the callback runs later on this same thread, while spinUntil below
        // turns the main loop. It captures nothing, as a C callback requires, so the result
        // travels through the data pointer.
        webkit_web_view_call_async_javascript_function(
            shell->webView(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* async, gpointer data) {
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), async, &error);
                auto& result = *static_cast<Result*>(data);
                // A script that throws ends up here. Its message becomes the result, so the
                // caller's comparison fails showing the reason instead of waiting for the
                // deadline.
                if (!value) {
                    result.value = std::string("JS error: ") + error->message;
                    g_error_free(error);
                    return;
                }
                // Both the text and the value belong to this callback; the text is copied into the
                // result before it is freed.
                gchar* text = jsc_value_to_string(value);
                result.value = text;
                g_free(text);
                g_object_unref(value);
            },
            &result);
        // EXPECT rather than ASSERT, which returns without a value and so cannot be used in a
        // function that returns a string.
        EXPECT_TRUE(spinUntil([&] { return result.value.has_value(); })) << body;
        return result.value.value_or("<no result>");
    }

    // The page's way of calling the shell; answers "ok:<json>" or "error:<text>".
    std::string invoke(std::string const& command, std::string const& arguments)
    {
        // Both arguments are pasted in as JavaScript source, so a command brings its own quotes:
        // 'greet' with { name: 'Ana' } becomes cmd: 'greet', args: { name: 'Ana' }. The listener
        // is added before the message is posted. It also hears the page's own invoke message,
        // which the check on kind skips, while the random id keeps replies to other calls apart.
        return inPage(R"JS(
            const id = Math.random();
            return await new Promise((resolve) => {
              const onReply = (e) => {
                const d = e.data;
                if (e.source !== window || !d || d.kind !== 'pexolin:reply' || d.id !== id) return;
                removeEventListener('message', onReply);
                resolve(d.ok ? 'ok:' + JSON.stringify(d.value) : 'error:' + d.error);
              };
              addEventListener('message', onReply);
              postMessage({ kind: 'pexolin:invoke', id, cmd: )JS"
            + command + ", args: " + arguments + R"JS( }, '/');
            });)JS");
    }

    // Declared before the shell, so it is destroyed after it; the shell was created from a
    // reference to this object.
    std::unique_ptr<ShellContext> context;
    std::unique_ptr<WebKitWindow> shell;
};

TEST(GlRendererTest, SoftwareRenderersAreToldApartFromGpus)
{
    struct Case {
        char const* renderer;
        bool software;
    };
    // "LLVM" alone must not count as software: the radeonsi and SVGA3D names contain it too. In
    // turn, zink counts as software when the driver named inside its brackets is llvmpipe.
    Case const cases[] = {
        { "llvmpipe (LLVM 15.0.6, 256 bits)", true },
        { "softpipe", true },
        { "Software Rasterizer", true },
        { "zink (llvmpipe (LLVM 15.0.6, 256 bits))", true },
        { "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false },
        { "AMD Radeon Vega 8 Graphics (radeonsi, raven, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false },
        { "NVIDIA GeForce GT 1030/PCIe/SSE2", false },
        { "SVGA3D; build: RELEASE; LLVM;", false },
        { "virgl (Mesa Intel(R) UHD Graphics 630)", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(isSoftwareRenderer(c.renderer), c.software) << c.renderer;
}

// Xvfb offers OpenGL through Mesa's software renderer only.
TEST_F(WebKitWindowTest, OnTheSoftwareRendererTheWebViewDoesNotComposite)
{
    auto const renderer = glRenderer();
    // ASSERT, because the next line dereferences the value.
    ASSERT_TRUE(renderer.has_value());
    EXPECT_TRUE(isSoftwareRenderer(*renderer)) << *renderer;
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(shell->webView())),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The page is drawn all the same.
    EXPECT_EQ(inPage("return document.getElementById('p').textContent;"), "shell test page");
}

TEST_F(WebKitWindowTest, ThePageReachesTheShellOnlyThroughItsBridgeAndTheAcl)
{
    // The handler is not in the page's own script world.
    EXPECT_EQ(inPage("return typeof window.webkit?.messageHandlers?.pexolinIpc;"), "undefined");

    struct Case {
        char const* command;
        char const* arguments;
        char const* reply;
    };
    // The first call succeeds, and its quotes come from JSON.stringify. The second gets as far as
    // the command's argument check. The other three are refused by name, with the command repeated
    // in the error.
    Case const cases[] = {
        { "'greet'", "{ name: 'Ana' }", R"(ok:"Hello, Ana! You've been greeted from the native side.")" },
        { "'greet'", "{ name: 7 }", "error:invalid args `name` for command `greet`: expected a string" },
        { "'plugin:window|set_fullscreen'", "{ label: 'main', value: false }",
            "error:Command plugin:window|set_fullscreen not allowed by ACL" },
        { "'plugin:shell|open'", "{ path: 'https://example.com' }", "error:Command plugin:shell|open not allowed by ACL" },
        { "'plugin:event|listen'", "{}", "error:Command plugin:event|listen not allowed by ACL" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(invoke(c.command, c.arguments), c.reply) << c.command;
}

TEST_F(WebKitWindowTest, AssetsAreServedDecompressedAndUnknownPathsAreNotFound)
{
    // The page is plain ASCII, so its length in JavaScript characters equals its size in bytes; a
    // body left compressed would not match.
    EXPECT_EQ(inPage("const r = await fetch('/index.html'); return r.status + ' ' + (await r.text()).length;"),
        "200 " + std::to_string(pageHtml.size()));
    EXPECT_EQ(inPage("const r = await fetch('/assets/missing.js'); return String(r.status);"), "404");
}

TEST_F(WebKitWindowTest, AssetsAreServedByTheShellWhosePageAsksEvenAfterAnotherIsGone)
{
    {
        // A second shell lives beside the fixture's until the block ends, when the window goes
        // before its context. The fetch afterwards must still be answered for the first shell,
        // which would fail if asset requests were tied to the shell created last.
        auto otherContext = std::make_unique<ShellContext>(buildShellContext(testAssets));
        auto other = WebKitWindow::create(*otherContext);
        ASSERT_TRUE(other) << other.error().message;
        ASSERT_TRUE(spinUntil([&] { return !webkit_web_view_is_loading((*other)->webView()); }));
    }
    EXPECT_EQ(inPage("const r = await fetch('/index.html'); return r.status + ' ' + (await r.text()).length;"),
        "200 " + std::to_string(pageHtml.size()));
}

// The event must be cancelable, or defaultPrevented would stay false whatever a listener did.
// Listeners run inside dispatchEvent, so the outcome can be read straight after it.
TEST_F(WebKitWindowTest, LinksForANewWindowAreHandedToTheShellWhichRefusesThem)
{
    // The click is cancelled in the page: the web view stays where it is.
    EXPECT_EQ(inPage(R"JS(
        const a = document.createElement('a');
        a.href = 'https://example.com/'; a.target = '_blank'; a.textContent = 'x';
        document.body.append(a);
        const event = new MouseEvent('click', { bubbles: true, cancelable: true });
        a.dispatchEvent(event);
        return String(event.defaultPrevented);)JS"),
        "true");
    EXPECT_STREQ(webkit_web_view_get_uri(shell->webView()), "pexolin://localhost/index.html");
}

TEST_F(WebKitWindowTest, MinimiseAndCloseActOnTheWindow)
{
    // The widget has no GDK window to query until it is realised, so wait until it is on screen.
    ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_mapped(shell->window()); }));
    EXPECT_EQ(invoke("'plugin:window|minimize'", "{ label: 'main' }"), "ok:null");
    // The state changes through a window system event, which may come after the reply, so it is
    // waited for.
    EXPECT_TRUE(spinUntil([&] { return gdk_window_get_state(gtk_widget_get_window(shell->window())) & GDK_WINDOW_STATE_ICONIFIED; }));
    // The window (and the page awaiting the reply) may be gone before the reply lands.
    invoke("'plugin:window|close'", "{ label: 'main' }");
    EXPECT_TRUE(spinUntil([&] { return shell->closed(); }));
}

TEST_F(WebKitWindowTest, TheTopFrameNeverLeavesTheEmbeddedPage)
{
    LoopbackSite site;
    // Checks the address and also the title, which a script has to read: the original document
    // must still be there and able to run code. The label in `what` tells the steps apart in a
    // failure.
    auto const stillHome = [&](std::string const& what) {
        ASSERT_TRUE(spinUntil([&] { return !webkit_web_view_is_loading(shell->webView()); })) << what;
        EXPECT_STREQ(webkit_web_view_get_uri(shell->webView()), "pexolin://localhost/index.html") << what;
        EXPECT_EQ(inPage("return document.title;"), "test page") << what;
    };

    // Loads from outside the page, the way a dropped link or file arrives.
    webkit_web_view_load_uri(shell->webView(), site.url("/dropped").c_str());
    // Waiting for the request first proves that the navigation really began; otherwise the check
    // could pass before anything had happened.
    ASSERT_TRUE(spinUntil([&] { return site.asked("/dropped"); }));
    stillHome("a dropped link");
    webkit_web_view_load_uri(shell->webView(), site.url("/redirect").c_str());
    // The redirect is followed as far as its target, so the page has to hold at the end of the
    // chain too.
    ASSERT_TRUE(spinUntil([&] { return site.asked("/landing"); }));
    stillHome("a dropped link that redirects");
    auto const file = std::string("file://") + g_get_tmp_dir();
    // No server sees this load, so there is no request to wait for and only the end state is
    // checked.
    webkit_web_view_load_uri(shell->webView(), file.c_str());
    stillHome("a dropped file");

    // Navigations started by the page's own top frame.
    inPage("location.href = '" + site.url("/assigned") + "'; return '';");
    // The script returns its empty string without waiting for the navigation, so the request is
    // awaited here.
    ASSERT_TRUE(spinUntil([&] { return site.asked("/assigned"); }));
    stillHome("location.href");
    inPage(R"JS(
        const a = document.createElement('a');
        a.href = ')JS"
        + site.url("/top") + R"JS('; a.target = '_top'; document.body.append(a); a.click();
        return '';)JS");
    ASSERT_TRUE(spinUntil([&] { return site.asked("/top"); }));
    stillHome("a link to _top");
}

TEST_F(WebKitWindowTest, NoSecondWindowIsEverOpened)
{
    LoopbackSite site;
    // Counts this process's top-level GTK windows. Only the list itself is freed, as the windows
    // in it are not owned by the caller.
    auto const windows = [] {
        GList* toplevels = gtk_window_list_toplevels();
        auto const count = g_list_length(toplevels);
        g_list_free(toplevels);
        return count;
    };
    auto const before = windows();
    // window.open gives null when no window was made, which String turns into "null". The second
    // call tries the form with a name and popup features.
    EXPECT_EQ(inPage("return String(window.open('" + site.url("/popup") + "'));"), "null");
    EXPECT_EQ(inPage("return String(window.open('" + site.url("/popup") + "', 'named', 'popup'));"), "null");
    EXPECT_EQ(windows(), before);
    EXPECT_STREQ(webkit_web_view_get_uri(shell->webView()), "pexolin://localhost/index.html");
}

TEST_F(WebKitWindowTest, FramesInsideThePageNavigateFreelyAndFollowRedirects)
{
    LoopbackSite site;
    // The frame loads, follows a redirect, and a page in it sends it on.
    auto const frameReaches = [&](std::string const& path) {
        // Inserting the empty frame already fires a load event for its blank document. The handler
        // is set after that, so the promise waits for the load that setting src starts.
        return inPage(R"JS(
            const f = document.createElement('iframe'); document.body.append(f);
            const loaded = new Promise((resolve) => { f.onload = resolve; });
            f.src = ')JS"
            + site.url(path) + R"JS(';
            await loaded;
            return 'loaded';)JS");
    };
    // The frame's load event comes after the reply, and the path is logged before the reply, so
    // the next check needs no spinning.
    EXPECT_EQ(frameReaches("/inner"), "loaded");
    EXPECT_TRUE(site.asked("/inner"));
    EXPECT_EQ(frameReaches("/redirect"), "loaded");
    EXPECT_TRUE(spinUntil([&] { return site.asked("/landing"); }));
    // "loaded" here can mean the "/leave" page itself. Its script then moves the frame on, so the
    // request for "/left" may come later and is waited for.
    EXPECT_EQ(frameReaches("/leave"), "loaded");
    EXPECT_TRUE(spinUntil([&] { return site.asked("/left"); }));
    // Through all of this the top frame has stayed on the embedded page.
    EXPECT_STREQ(webkit_web_view_get_uri(shell->webView()), "pexolin://localhost/index.html");
}

}
}
