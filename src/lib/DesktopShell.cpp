#include "DesktopShell.h"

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

bool isEmbeddedPage(std::string_view uri)
{
    return uri.starts_with(std::string(assetOrigin) + "/");
}

bool isEmbeddedPage(char const* uri)
{
    return uri && isEmbeddedPage(std::string_view(uri));
}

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
constexpr std::string_view internalError = "Internal Server Error";

}

DesktopShell::DesktopShell(ShellContext const& context, WindowConfig const& config)
    : m_context(context)
    , m_config(config)
    , m_acl(context.capability)
{
}

DesktopShell::~DesktopShell()
{
    if (m_reloadSource)
        g_source_remove(m_reloadSource);
    if (m_webView)
        g_object_set_data(G_OBJECT(m_webView), shellKey, nullptr);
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

DesktopShell* DesktopShell::ownerOf(WebKitWebView* view)
{
    return view ? static_cast<DesktopShell*>(g_object_get_data(G_OBJECT(view), shellKey)) : nullptr;
}

// One context per process: the scheme can be registered only once on it, so
// its handler finds the shell through the web view that asks.
WebKitWebContext* DesktopShell::webContext()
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

std::expected<void, std::string> DesktopShell::open()
{
    auto manager = createContentManager();
    if (!manager)
        return std::unexpected(manager.error());
    auto* view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webContext(), "user-content-manager", *manager, nullptr);
    g_object_unref(*manager);
    if (!view)
        return std::unexpected(std::string("cannot create the web view"));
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
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer) -> gboolean { return !isEmbeddedPage(uri); }),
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
    if (m_config.visible == Toggle::On) {
        gtk_widget_show_all(m_window);
        if (m_config.focus == Toggle::On)
            gtk_window_present(GTK_WINDOW(m_window));
    }
    return {};
}

// The page reaches the shell through a handler in its own script world,
// injected into the embedded page's top frame only.
std::expected<WebKitUserContentManager*, std::string> DesktopShell::createContentManager()
{
    auto* manager = webkit_user_content_manager_new();
    g_signal_connect(manager, (std::string("script-message-with-reply-received::") + bridgeHandler).c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
            return static_cast<DesktopShell*>(self)->receiveCall(value, reply);
        }),
        this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, bridgeHandler, bridgeWorld)) {
        g_object_unref(manager);
        return std::unexpected(std::string("cannot register the shell's message handler"));
    }
    auto const allowList = std::string(assetOrigin) + "/*";
    char const* allow[] = { allowList.c_str(), nullptr };
    auto* script = webkit_user_script_new_for_world(
        bridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridgeWorld, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    return manager;
}

void DesktopShell::createWindow()
{
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(m_window);
    gtk_window_set_title(window, m_config.title.c_str());
    gtk_window_set_default_size(window, m_config.width, m_config.height);
    // GTK turns "not resizable" into equal minimum and maximum size hints, which
    // window managers honour even for a full-screen request. So the window is
    // resizable only while it is full screen (it has no edges to drag then) and
    // takes the configured setting whenever it is not.
    gtk_window_set_resizable(window, m_config.fullscreen == Toggle::On || m_config.resizable == Toggle::On);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventWindowState* event, gpointer self) -> gboolean {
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
    g_signal_connect(
        m_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<DesktopShell*>(self)->windowDestroyed(); }), this);
}

void DesktopShell::loadPage()
{
    m_lastLoad = g_get_monotonic_time();
    webkit_web_view_load_uri(m_webView, (std::string(assetOrigin) + m_config.url).c_str());
}

void DesktopShell::reloadAfterTermination()
{
    if (m_reloadSource)
        return;
    // A page that takes its web process down again at once must not keep a
    // core busy: a reload that follows the last one within a minute waits,
    // twice as long each time, up to half a minute.
    constexpr gint64 closeTogether = 60 * G_USEC_PER_SEC;
    if (g_get_monotonic_time() - m_lastLoad < closeTogether)
        m_reloadDelayMs = std::clamp(m_reloadDelayMs * 2, 1000u, 30000u);
    else
        m_reloadDelayMs = 0;
    m_reloadSource = g_timeout_add(
        m_reloadDelayMs,
        +[](gpointer self) -> gboolean {
            auto* shell = static_cast<DesktopShell*>(self);
            shell->m_reloadSource = 0;
            if (shell->m_webView)
                shell->loadPage();
            return G_SOURCE_REMOVE;
        },
        this);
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
    g_idle_add(
        +[](gpointer self) -> gboolean {
            auto* shell = static_cast<DesktopShell*>(self);
            if (shell->m_window)
                gtk_window_close(GTK_WINDOW(shell->m_window));
            return G_SOURCE_REMOVE;
        },
        this);
}

void DesktopShell::minimize()
{
    if (m_window)
        gtk_window_iconify(GTK_WINDOW(m_window));
}

void DesktopShell::windowDestroyed()
{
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
bool DesktopShell::decidePolicy(WebKitPolicyDecision* decision, int type)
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
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response) || isEmbeddedPage(uri))
            return false;
        webkit_policy_decision_ignore(decision);
        return true;
    }
    default:
        return false;
    }
}

void DesktopShell::serveAsset(WebKitURISchemeRequest* request)
{
    auto const uri = std::string_view(webkit_uri_scheme_request_get_uri(request));
    auto const path = std::string_view(webkit_uri_scheme_request_get_path(request));

    if (!isEmbeddedPage(uri))
        return finishWithText(request, 404, notFound);
    auto asset = m_context.assets.get(path);
    if (!asset) {
        bool const missing = asset.error().kind == AssetErrorKind::NotFound;
        return finishWithText(request, missing ? 404 : 500, missing ? notFound : internalError);
    }
    auto* bytes = new std::vector<std::uint8_t>(std::move(asset->bytes));
    GBytes* body = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, bytes);
    finishWithStatus(request, 200, "OK", std::string(asset->mimeType).c_str(), body);
    g_bytes_unref(body);
}

bool DesktopShell::receiveCall(JSCValue* value, WebKitScriptMessageReply* reply)
{
    auto fail = [&](std::string const& message) {
        webkit_script_message_reply_return_error_message(reply, message.c_str());
        return true;
    };
    if (!m_webView || !jsc_value_is_string(value))
        return fail("malformed call");

    // The handler lives in a world that only the embedded page's top frame gets;
    // the page's address is checked again here so that a navigation elsewhere
    // leaves the shell out of reach.
    auto const origin = isEmbeddedPage(webkit_web_view_get_uri(m_webView)) ? CallerOrigin::Local : CallerOrigin::Remote;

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

    auto result = invokeCommand(m_acl, *this, call);
    if (!result)
        return fail(result.error());
    GObjectPtr<JSCValue> answer(jsc_value_new_string(jsc_value_get_context(value), result->c_str()));
    webkit_script_message_reply_return_value(reply, answer.get());
    return true;
}

}
