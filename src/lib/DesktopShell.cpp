#include "DesktopShell.h"

#include "BridgeScript.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

namespace pexolin {

namespace {

template<typename T>
struct GObjectDeleter {
    void operator()(T* object) const { g_object_unref(object); }
};
template<typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

bool isEmbeddedPage(char const* uri)
{
    return uri && std::string_view(uri).starts_with(std::string(assetOrigin) + "/");
}

void finishWithStatus(WebKitURISchemeRequest* request, int status, char const* reason, char const* mimeType, GBytes* body)
{
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
    webkit_uri_scheme_response_set_status(response.get(), status, reason);
    webkit_uri_scheme_response_set_content_type(response.get(), mimeType);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}

DesktopShell::DesktopShell(ShellContext const& context, WindowConfig const& config)
    : m_context(context)
    , m_config(config)
    , m_acl(context.capability)
{
}

DesktopShell::~DesktopShell()
{
    if (m_window)
        gtk_widget_destroy(m_window);
}

std::expected<std::unique_ptr<DesktopShell>, std::string> DesktopShell::create(ShellContext const& context)
{
    if (context.windows.empty())
        return std::unexpected(std::string("no window is configured"));
    static bool const named = [&] {
        g_set_prgname(context.identity.identifier.c_str());
        g_set_application_name(context.identity.productName.c_str());
        return true;
    }();
    (void)named;
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(std::string("cannot open display"));

    std::unique_ptr<DesktopShell> shell(new DesktopShell(context, context.windows.front()));
    if (auto opened = shell->open(); !opened)
        return std::unexpected(opened.error());
    return shell;
}

std::expected<void, std::string> DesktopShell::open()
{
    // One context per process: the scheme can be registered only once on it.
    static WebKitWebContext* webContext = [] {
        auto* context = webkit_web_context_new();
        // The page's module script carries `crossorigin`, which needs CORS on our scheme.
        webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context), assetScheme);
        // The hosted application is third-party to the pexolin:// page that frames it;
        // it keeps its session only if its cookies are accepted.
        webkit_cookie_manager_set_accept_policy(
            webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(context)),
            WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
        return context;
    }();
    static DesktopShell* schemeOwner = nullptr;
    static bool schemeRegistered = false;
    if (!schemeRegistered) {
        webkit_web_context_register_uri_scheme(webContext, assetScheme,
            [](WebKitURISchemeRequest* request, gpointer) {
                if (schemeOwner)
                    serveAsset(request, schemeOwner);
                else
                    finishWithStatus(request, 404, "Not Found", "text/plain", g_bytes_new_static("Not Found", 9));
            },
            nullptr, nullptr);
        schemeRegistered = true;
    }
    schemeOwner = this;

    auto* manager = webkit_user_content_manager_new();
    g_signal_connect(manager, (std::string("script-message-with-reply-received::") + bridgeHandler).c_str(),
        G_CALLBACK(+[](WebKitUserContentManager* m, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
            return receiveCall(m, value, reply, self);
        }),
        this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, bridgeHandler, bridgeWorld)) {
        g_object_unref(manager);
        return std::unexpected(std::string("cannot register the shell's message handler"));
    }
    auto const allowList = std::string(assetOrigin) + "/*";
    char const* allow[] = { allowList.c_str(), nullptr };
    auto* script = webkit_user_script_new_for_world(bridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridgeWorld, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);

    auto* view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext, "user-content-manager", manager, nullptr);
    g_object_unref(manager);
    if (!view)
        return std::unexpected(std::string("cannot create the web view"));
    m_webView = WEBKIT_WEB_VIEW(view);

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(m_window);
    gtk_window_set_title(window, m_config.title.c_str());
    gtk_window_set_default_size(window, m_config.width, m_config.height);
    // GTK turns "not resizable" into equal minimum and maximum size hints, which
    // window managers honour even for a full-screen request. So the window is
    // resizable only while it is full screen (it has no edges to drag then) and
    // takes the configured setting whenever it is not.
    gtk_window_set_resizable(window, m_config.fullscreen == Toggle::On || m_config.resizable == Toggle::On);
    g_signal_connect(m_window, "window-state-event",
        G_CALLBACK(+[](GtkWidget* widget, GdkEventWindowState* event, gpointer self) -> gboolean {
            auto const& config = static_cast<DesktopShell*>(self)->m_config;
            if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
                bool const fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
                gtk_window_set_resizable(GTK_WINDOW(widget), fullscreen || config.resizable == Toggle::On);
            }
            return FALSE;
        }),
        this);
    gtk_window_set_decorated(window, m_config.decorations == Toggle::On);
    gtk_window_set_deletable(window, m_config.closable == Toggle::On);
    gtk_window_set_focus_on_map(window, m_config.focus == Toggle::On);
    gtk_window_set_accept_focus(window, TRUE);
    gtk_window_set_skip_taskbar_hint(window, m_config.skipTaskbar == Toggle::On);
    gtk_window_set_keep_above(window, m_config.alwaysOnTop == Toggle::On);
    gtk_window_set_keep_below(window, m_config.alwaysOnBottom == Toggle::On);
    if (m_config.visibleOnAllWorkspaces == Toggle::On)
        gtk_window_stick(window);
    if (m_config.center == Toggle::On)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (m_config.maximized == Toggle::On)
        gtk_window_maximize(window);
    if (m_config.fullscreen == Toggle::On)
        gtk_window_fullscreen(window);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_webView));
    g_signal_connect(m_window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer self) { windowDestroyed(widget, self); }), this);

    webkit_web_view_load_uri(m_webView, (std::string(assetOrigin) + m_config.url).c_str());
    if (m_config.visible == Toggle::On) {
        gtk_widget_show_all(m_window);
        if (m_config.focus == Toggle::On)
            gtk_window_present(window);
    }
    return {};
}

int DesktopShell::run()
{
    if (m_closed)
        return 0;
    m_running = true;
    gtk_main();
    m_running = false;
    return 0;
}

std::string_view DesktopShell::label() const
{
    return m_config.label;
}

void DesktopShell::close()
{
    // After the reply has gone out: the process ends with the window.
    g_idle_add(+[](gpointer self) -> gboolean {
        auto* shell = static_cast<DesktopShell*>(self);
        if (shell->m_window)
            gtk_window_close(GTK_WINDOW(shell->m_window));
        return G_SOURCE_REMOVE;
    }, this);
}

void DesktopShell::minimize()
{
    if (m_window)
        gtk_window_iconify(GTK_WINDOW(m_window));
}

void DesktopShell::windowDestroyed(GtkWidget*, void* self)
{
    auto* shell = static_cast<DesktopShell*>(self);
    shell->m_window = nullptr;
    shell->m_webView = nullptr;
    shell->m_closed = true;
    if (shell->m_running)
        gtk_main_quit();
}

void DesktopShell::serveAsset(void* rawRequest, void* self)
{
    auto* request = static_cast<WebKitURISchemeRequest*>(rawRequest);
    auto* shell = static_cast<DesktopShell*>(self);
    auto const uri = std::string_view(webkit_uri_scheme_request_get_uri(request));
    auto const path = std::string_view(webkit_uri_scheme_request_get_path(request));

    if (!uri.starts_with(std::string(assetOrigin) + "/")) {
        finishWithStatus(request, 404, "Not Found", "text/plain", g_bytes_new_static("Not Found", 9));
        return;
    }
    auto asset = shell->m_context.assets.get(path);
    if (!asset) {
        bool const missing = asset.error().kind == AssetErrorKind::NotFound;
        finishWithStatus(request, missing ? 404 : 500, missing ? "Not Found" : "Internal Server Error", "text/plain",
            g_bytes_new_static(missing ? "Not Found" : "Internal Server Error", missing ? 9 : 21));
        return;
    }
    auto* bytes = new std::vector<std::uint8_t>(std::move(asset->bytes));
    GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
        [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, bytes);
    finishWithStatus(request, 200, "OK", std::string(asset->mimeType).c_str(), body);
    g_bytes_unref(body);
}

int DesktopShell::receiveCall(void*, void* rawValue, void* rawReply, void* self)
{
    auto* value = static_cast<JSCValue*>(rawValue);
    auto* reply = static_cast<WebKitScriptMessageReply*>(rawReply);
    auto* shell = static_cast<DesktopShell*>(self);

    auto fail = [&](std::string const& message) {
        webkit_script_message_reply_return_error_message(reply, message.c_str());
        return TRUE;
    };
    if (!shell->m_webView || !jsc_value_is_string(value))
        return fail("malformed call");

    // The handler lives in a world that only the embedded page's top frame gets;
    // the page's address is checked again here so that a navigation elsewhere
    // leaves the shell out of reach.
    auto const origin = isEmbeddedPage(webkit_web_view_get_uri(shell->m_webView)) ? CallerOrigin::Local : CallerOrigin::Remote;

    gchar* text = jsc_value_to_string(value);
    GObjectPtr<JSCValue> parsed(jsc_value_new_from_json(jsc_value_get_context(value), text));
    g_free(text);
    if (!parsed || !jsc_value_is_object(parsed.get()))
        return fail("malformed call");
    GObjectPtr<JSCValue> command(jsc_value_object_get_property(parsed.get(), "cmd"));
    GObjectPtr<JSCValue> arguments(jsc_value_object_get_property(parsed.get(), "args"));
    if (!command || !jsc_value_is_string(command.get()))
        return fail("malformed call");

    Invocation call;
    gchar* name = jsc_value_to_string(command.get());
    call.command = name;
    g_free(name);
    if (arguments && !jsc_value_is_undefined(arguments.get())) {
        gchar* json = jsc_value_to_json(arguments.get(), 0);
        call.arguments = json ? json : "";
        g_free(json);
    }
    call.origin = origin;

    auto result = invokeCommand(shell->m_acl, *shell, call);
    if (!result)
        return fail(result.error());
    GObjectPtr<JSCValue> answer(jsc_value_new_string(jsc_value_get_context(value), result->c_str()));
    webkit_script_message_reply_return_value(reply, answer.get());
    return TRUE;
}

}
