#include "WebKitWindow.h"

#include "BridgeScript.h"
#include "GlRenderer.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string_view>

namespace pexolin {

namespace {

template<typename T>
struct GObjectDeleter {
    void operator()(T* object) const { g_object_unref(object); }
};
template<typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// The key under which a web view carries the shell it belongs to.
constexpr char const* shellKey = "pexolin-desktop-shell";

void finishWithStatus(WebKitURISchemeRequest* request, int status, char const* reason, char const* mimeType, GBytes* body)
{
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
    webkit_uri_scheme_response_set_status(response.get(), status, reason);
    webkit_uri_scheme_response_set_content_type(response.get(), mimeType);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// A plain-text answer whose body is its reason phrase.
void finishWithText(WebKitURISchemeRequest* request, int status, std::string_view reason)
{
    std::string const phrase(reason);
    GBytes* body = g_bytes_new_static(reason.data(), reason.size());
    finishWithStatus(request, status, phrase.c_str(), "text/plain", body);
    g_bytes_unref(body);
}

// The web process's budget, in MiB. Above a third of it WebKit drops what it
// can rebuild cheaply, above half of it everything it can rebuild (decoded
// images, JIT code, the page cache), then collects garbage; it never kills the
// process, since a till's page is lost work. What the page needs once drawn
// stays well below the budget, so this only bites when the hosted application
// grows.
constexpr unsigned webProcessMemoryLimitMiB = 192;
// How often the web process compares itself with its budget, in seconds.
constexpr double memoryPressurePollSeconds = 10;

constexpr std::string_view notFound = "Not Found";

std::string_view uriText(char const* uri)
{
    return uri ? std::string_view(uri) : std::string_view();
}

}

WebKitWindow::WebKitWindow(ShellContext const& context, WindowConfig const& config, ShellLog log)
    : Window(context, config, assetOrigin, std::move(log))
{
}

WebKitWindow::~WebKitWindow()
{
    if (m_reloadSource)
        g_source_remove(m_reloadSource);
    if (m_webView)
        g_object_set_data(G_OBJECT(m_webView), shellKey, nullptr);
    if (m_window)
        gtk_widget_destroy(m_window);
}

std::expected<std::unique_ptr<WebKitWindow>, Failure> WebKitWindow::create(ShellContext const& context, ShellLog log)
{
    if (context.windows.empty())
        return std::unexpected(Failure("no window is configured"));
    static bool const named = [&] {
        g_set_prgname(context.identity.identifier.c_str());
        g_set_application_name(context.identity.productName.c_str());
        return true;
    }();
    (void)named;
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(Failure("cannot open display"));

    std::unique_ptr<WebKitWindow> shell(new WebKitWindow(context, context.windows.front(), std::move(log)));
    if (auto opened = shell->open(); !opened)
        return std::unexpected(opened.error());
    return shell;
}

WebKitWindow* WebKitWindow::ownerOf(WebKitWebView* view)
{
    return view ? static_cast<WebKitWindow*>(g_object_get_data(G_OBJECT(view), shellKey)) : nullptr;
}

// One context per process: the scheme can be registered only once on it, so
// its handler finds the shell through the web view that asks.
WebKitWebContext* WebKitWindow::webContext()
{
    static WebKitWebContext* const context = [] {
        // The memory-pressure settings are read only when the context is built.
        auto* pressure = webkit_memory_pressure_settings_new();
        webkit_memory_pressure_settings_set_memory_limit(pressure, webProcessMemoryLimitMiB);
        webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
        webkit_memory_pressure_settings_set_poll_interval(pressure, memoryPressurePollSeconds);
        auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
        webkit_memory_pressure_settings_free(pressure);
        // The page's scripts, style sheets and fonts stay cached between loads
        // and after a reload of a crashed web process.
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
        // The page's module script carries `crossorigin`, which needs CORS on our scheme.
        webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context), assetScheme);
        // The hosted application is third-party to the pexolin:// page that frames it;
        // it keeps its session only if its cookies are accepted.
        webkit_cookie_manager_set_accept_policy(
            webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(context)),
            WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
        webkit_web_context_register_uri_scheme(
            context, assetScheme,
            [](WebKitURISchemeRequest* request, gpointer) {
                if (auto* shell = ownerOf(webkit_uri_scheme_request_get_web_view(request)))
                    shell->serveAsset(request);
                else
                    finishWithText(request, 404, notFound);
            },
            nullptr, nullptr);
        return context;
    }();
    return context;
}

std::expected<void, Failure> WebKitWindow::open()
{
    auto manager = createContentManager();
    if (!manager)
        return std::unexpected(manager.error());
    auto* view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext(), "user-content-manager", *manager, nullptr);
    g_object_unref(*manager);
    if (!view)
        return std::unexpected(Failure("cannot create the web view"));
    m_webView = WEBKIT_WEB_VIEW(view);
    g_object_set_data(G_OBJECT(m_webView), shellKey, this);
    // On a renderer that draws on the CPU (a till without a GPU, a virtual
    // machine) compositing gains nothing and costs the web process tens of
    // megabytes; with a GPU, WebKit's default (compositing) stays.
    if (auto const renderer = glRenderer(); !renderer || isSoftwareRenderer(*renderer))
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(m_webView), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    g_signal_connect(m_webView, "decide-policy",
        G_CALLBACK(+[](WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) -> gboolean {
            auto* shell = ownerOf(view);
            return shell && shell->decidePolicy(decision, type);
        }),
        nullptr);
    // window.open() and links aimed at a new window, from the page or its
    // frames: the kiosk has one window, and a second one would have no way back.
    g_signal_connect(
        m_webView, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }), nullptr);
    // A top-frame load that fails (an address that does not answer) would
    // otherwise put WebKit's error page in place of the embedded page.
    g_signal_connect(m_webView, "load-failed",
        G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError*, gpointer) -> gboolean {
            auto* shell = ownerOf(view);
            return shell && !shell->isPageUrl(uriText(uri));
        }),
        nullptr);

    // A web process that dies (a crash, or the system's out-of-memory killer)
    // would leave the window blank: a new one loads the page again.
    g_signal_connect(m_webView, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
            if (auto* shell = ownerOf(view); shell && reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
                shell->reloadAfterTermination();
        }),
        nullptr);

    createWindow();
    loadPage();
    if (config().visible == Toggle::On) {
        gtk_widget_show_all(m_window);
        if (config().focus == Toggle::On)
            gtk_window_present(GTK_WINDOW(m_window));
    }
    return {};
}

// The page reaches the shell through a handler in its own script world,
// injected into the embedded page's top frame only.
std::expected<WebKitUserContentManager*, Failure> WebKitWindow::createContentManager()
{
    auto* manager = webkit_user_content_manager_new();
    g_signal_connect(manager, (std::string("script-message-with-reply-received::") + bridgeHandler).c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
            return static_cast<WebKitWindow*>(self)->receiveCall(value, reply);
        }),
        this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, bridgeHandler, bridgeWorld)) {
        g_object_unref(manager);
        return std::unexpected(Failure("cannot register the shell's message handler"));
    }
    auto const allowList = std::string(assetOrigin) + "/*";
    char const* allow[] = { allowList.c_str(), nullptr };
    auto* script = webkit_user_script_new_for_world(
        bridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridgeWorld, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    return manager;
}

void WebKitWindow::createWindow()
{
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(m_window);
    gtk_window_set_title(window, config().title.c_str());
    gtk_window_set_default_size(window, config().width, config().height);
    // GTK turns "not resizable" into equal minimum and maximum size hints, which
    // window managers honour even for a full-screen request. So the window is
    // resizable only while it is full screen (it has no edges to drag then) and
    // takes the configured setting whenever it is not.
    gtk_window_set_resizable(window, config().fullscreen == Toggle::On || config().resizable == Toggle::On);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventWindowState* event, gpointer self) -> gboolean {
        auto const& config = static_cast<WebKitWindow*>(self)->config();
        if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
            bool const fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
            gtk_window_set_resizable(GTK_WINDOW(widget), fullscreen || config.resizable == Toggle::On);
        }
        return FALSE;
    }),
        this);
    gtk_window_set_decorated(window, config().decorations == Toggle::On);
    gtk_window_set_deletable(window, config().closable == Toggle::On);
    gtk_window_set_focus_on_map(window, config().focus == Toggle::On);
    gtk_window_set_accept_focus(window, TRUE);
    gtk_window_set_skip_taskbar_hint(window, config().skipTaskbar == Toggle::On);
    gtk_window_set_keep_above(window, config().alwaysOnTop == Toggle::On);
    gtk_window_set_keep_below(window, config().alwaysOnBottom == Toggle::On);
    if (config().visibleOnAllWorkspaces == Toggle::On)
        gtk_window_stick(window);
    if (config().center == Toggle::On)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (config().maximized == Toggle::On)
        gtk_window_maximize(window);
    if (config().fullscreen == Toggle::On)
        gtk_window_fullscreen(window);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_webView));
    g_signal_connect(
        m_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<WebKitWindow*>(self)->windowDestroyed(); }), this);
}

void WebKitWindow::loadPage()
{
    m_reloadBackOff.started(std::chrono::steady_clock::now());
    webkit_web_view_load_uri(m_webView, pageUrl().c_str());
}

void WebKitWindow::reloadAfterTermination()
{
    if (m_reloadSource)
        return;
    auto const delay = m_reloadBackOff.nextDelay(std::chrono::steady_clock::now());
    log("the page's web process ended; loading the page again"
        + (delay.count() > 0 ? " in " + std::to_string(delay.count() / 1000) + " s" : std::string()));
    m_reloadSource = g_timeout_add(
        static_cast<guint>(delay.count()),
        +[](gpointer self) -> gboolean {
            auto* shell = static_cast<WebKitWindow*>(self);
            shell->m_reloadSource = 0;
            if (shell->m_webView)
                shell->loadPage();
            return G_SOURCE_REMOVE;
        },
        this);
}

int WebKitWindow::runImpl()
{
    if (m_closed)
        return 0;
    m_running = true;
    gtk_main();
    m_running = false;
    return 0;
}

void WebKitWindow::dispatchImpl(std::function<void()> task)
{
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void WebKitWindow::closeImpl()
{
    // After the reply has gone out: the process ends with the window.
    g_idle_add(
        +[](gpointer self) -> gboolean {
            auto* shell = static_cast<WebKitWindow*>(self);
            if (shell->m_window)
                gtk_window_close(GTK_WINDOW(shell->m_window));
            return G_SOURCE_REMOVE;
        },
        this);
}

void WebKitWindow::minimizeImpl()
{
    if (m_window)
        gtk_window_iconify(GTK_WINDOW(m_window));
}

void WebKitWindow::bringToFrontImpl()
{
    if (!m_window)
        return;
    gtk_window_deiconify(GTK_WINDOW(m_window));
    if (config().fullscreen == Toggle::On)
        gtk_window_fullscreen(GTK_WINDOW(m_window));
    gtk_window_present(GTK_WINDOW(m_window));
}

void WebKitWindow::windowDestroyed()
{
    closing();
    if (m_webView)
        g_object_set_data(G_OBJECT(m_webView), shellKey, nullptr);
    m_window = nullptr;
    m_webView = nullptr;
    m_closed = true;
    if (m_running)
        gtk_main_quit();
}

// The top frame shows the embedded page and nothing else; frames inside the
// page are the hosted application's business. WebKitGTK does not say which
// frame a navigation is for, but it does say whether a response is the top
// frame's page: a dropped link, a redirect or any other load that would take
// the top frame elsewhere is refused when its answer arrives, and the page
// stays. Dropped files never get that far: nothing the page or its frames
// show is ever loaded from file:.
bool WebKitWindow::decidePolicy(WebKitPolicyDecision* decision, int type)
{
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return true;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* navigation = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(navigation));
        if (!uri || g_str_has_prefix(uri, "file:")) {
            webkit_policy_decision_ignore(decision);
            return true;
        }
        return false;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        char const* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response) || isPageUrl(uriText(uri)))
            return false;
        webkit_policy_decision_ignore(decision);
        return true;
    }
    default:
        return false;
    }
}

// WebKitGTK does not say which frame asked for a file of our scheme, but
// only the page itself is ever loaded from it: a frame of the framed
// application cannot load pexolin:// (it is not a web scheme), so every
// request here comes from the page's own documents.
void WebKitWindow::serveAsset(WebKitURISchemeRequest* request)
{
    auto reply = pageAsset(uriText(webkit_uri_scheme_request_get_uri(request)), FrameKind::Main);
    auto* bytes = new std::vector<std::uint8_t>(std::move(reply.bytes));
    GBytes* body = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, bytes);
    finishWithStatus(request, reply.status, std::string(reply.reason).c_str(), reply.mimeType.c_str(), body);
    g_bytes_unref(body);
}

bool WebKitWindow::receiveCall(JSCValue* value, WebKitScriptMessageReply* reply)
{
    if (!m_webView || !jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "malformed call");
        return true;
    }
    // The handler lives in a world that only the embedded page's top frame gets;
    // the page's address is checked again here so that a navigation elsewhere
    // leaves the shell out of reach.
    auto const origin = callerOf(uriText(webkit_web_view_get_uri(m_webView)), FrameKind::Main);
    gchar* text = jsc_value_to_string(value);
    std::string const payload = text ? text : "";
    g_free(text);
    answerCall(payload, origin, [&](std::expected<std::string, Failure> const& result) {
        if (!result) {
            webkit_script_message_reply_return_error_message(reply, result.error().message.c_str());
            return;
        }
        GObjectPtr<JSCValue> answer(jsc_value_new_string(jsc_value_get_context(value), result->c_str()));
        webkit_script_message_reply_return_value(reply, answer.get());
    });
    return true;
}

}
