#include "DesktopShell.h"

#include "Brotli.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>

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
std::vector<std::uint8_t> const pageHtmlZ = *brotliCompress(pageHtml);
EmbeddedAsset const testAssets[] = { { "/index.html", "text/html", pageHtmlZ, pageHtml.size() } };

// Spins the main loop until `done` or the deadline; GTK is single-threaded.
template<typename Predicate>
bool spinUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(15))
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    guint const tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done();
}

class DesktopShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        context = std::make_unique<ShellContext>(buildShellContext(testAssets));
        auto created = DesktopShell::create(*context);
        ASSERT_TRUE(created) << created.error();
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
        webkit_web_view_call_async_javascript_function(shell->webView(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* async, gpointer data) {
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), async, &error);
                auto& result = *static_cast<Result*>(data);
                if (!value) {
                    result.value = std::string("JS error: ") + error->message;
                    g_error_free(error);
                    return;
                }
                gchar* text = jsc_value_to_string(value);
                result.value = text;
                g_free(text);
                g_object_unref(value);
            },
            &result);
        EXPECT_TRUE(spinUntil([&] { return result.value.has_value(); })) << body;
        return result.value.value_or("<no result>");
    }

    // The page's way of calling the shell; answers "ok:<json>" or "error:<text>".
    std::string invoke(std::string const& command, std::string const& arguments)
    {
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
              postMessage({ kind: 'pexolin:invoke', id, cmd: )JS" + command + ", args: " + arguments + R"JS( }, '/');
            });)JS");
    }

    std::unique_ptr<ShellContext> context;
    std::unique_ptr<DesktopShell> shell;
};

TEST_F(DesktopShellTest, ThePageReachesTheShellOnlyThroughItsBridgeAndTheAcl)
{
    // The handler is not in the page's own script world.
    EXPECT_EQ(inPage("return typeof window.webkit?.messageHandlers?.pexolinIpc;"), "undefined");

    struct Case {
        char const* command;
        char const* arguments;
        char const* reply;
    };
    Case const cases[] = {
        { "'greet'", "{ name: 'Ana' }", R"(ok:"Hello, Ana! You've been greeted from the native side.")" },
        { "'greet'", "{ name: 7 }", "error:invalid args `name` for command `greet`: expected a string" },
        { "'plugin:window|set_fullscreen'", "{ label: 'main', value: false }", "error:Command plugin:window|set_fullscreen not allowed by ACL" },
        { "'plugin:shell|open'", "{ path: 'https://example.com' }", "error:Command plugin:shell|open not allowed by ACL" },
        { "'plugin:event|listen'", "{}", "error:Command plugin:event|listen not allowed by ACL" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(invoke(c.command, c.arguments), c.reply) << c.command;
}

TEST_F(DesktopShellTest, AssetsAreServedDecompressedAndUnknownPathsAreNotFound)
{
    EXPECT_EQ(inPage("const r = await fetch('/index.html'); return r.status + ' ' + (await r.text()).length;"),
        "200 " + std::to_string(pageHtml.size()));
    EXPECT_EQ(inPage("const r = await fetch('/assets/missing.js'); return String(r.status);"), "404");
}

TEST_F(DesktopShellTest, LinksForANewWindowAreHandedToTheShellWhichRefusesThem)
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

TEST_F(DesktopShellTest, MinimiseAndCloseActOnTheWindow)
{
    ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_mapped(shell->window()); }));
    EXPECT_EQ(invoke("'plugin:window|minimize'", "{ label: 'main' }"), "ok:null");
    EXPECT_TRUE(spinUntil([&] {
        return gdk_window_get_state(gtk_widget_get_window(shell->window())) & GDK_WINDOW_STATE_ICONIFIED;
    }));
    // The window (and the page awaiting the reply) may be gone before the reply lands.
    invoke("'plugin:window|close'", "{ label: 'main' }");
    EXPECT_TRUE(spinUntil([&] { return shell->closed(); }));
}

}
}
