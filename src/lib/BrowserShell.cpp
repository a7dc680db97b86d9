#include "BrowserShell.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

namespace pexolin {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The browser is slow to start on a busy machine, and its first page target
// appears only once its window exists.
constexpr auto startTimeout = 60s;
// How often the window's state is read back while the shell waits for events.
constexpr auto watchInterval = 400ms;
// How long a minimise request may take before the window manager is taken to
// have refused it.
constexpr auto minimizeGrace = 5s;

std::string_view stringMember(rapidjson::Value const& object, char const* name)
{
    if (!object.IsObject())
        return {};
    auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsString())
        return {};
    return { it->value.GetString(), it->value.GetStringLength() };
}

rapidjson::Value const* objectMember(rapidjson::Value const& object, char const* name)
{
    if (!object.IsObject())
        return nullptr;
    auto it = object.FindMember(name);
    return it != object.MemberEnd() && it->value.IsObject() ? &it->value : nullptr;
}

std::string base64Encode(std::span<std::uint8_t const> bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (auto const rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = bytes[i] << 16;
        if (rest == 2)
            n |= bytes[i + 1] << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string jsonText(rapidjson::Value const& value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return { buffer.GetString(), buffer.GetSize() };
}

std::filesystem::path pathFromUtf8(std::string const& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

rapidjson::Value& objectMemberFor(rapidjson::Value& object, char const* name, rapidjson::Document::AllocatorType& allocator)
{
    auto it = object.FindMember(name);
    if (it == object.MemberEnd()) {
        object.AddMember(rapidjson::Value(name, allocator), rapidjson::Value(rapidjson::kObjectType), allocator);
        it = object.FindMember(name);
    } else if (!it->value.IsObject()) {
        it->value.SetObject();
    }
    return it->value;
}

void setMember(rapidjson::Value& object, char const* name, rapidjson::Value value, rapidjson::Document::AllocatorType& allocator)
{
    if (auto it = object.FindMember(name); it != object.MemberEnd())
        it->value = value;
    else
        object.AddMember(rapidjson::Value(name, allocator), value, allocator);
}

// A fresh profile starts with what a kiosk needs: the framed application's
// cookies are third-party to the page and must be kept (its login lives in
// them), developer tools are off, and nothing offers to save passwords,
// translate or become the default browser.
constexpr char const* firstPreferences = R"({"profile":{"cookie_controls_mode":0,"block_third_party_cookies":false,"password_manager_enabled":false,)"
                                         R"("default_content_setting_values":{"cookies":1}},)"
                                         R"("credentials_enable_service":false,"translate":{"enabled":false},)"
                                         R"("browser":{"check_default_browser":false,"has_seen_welcome_page":true}})";

// Before every start the profile is marked as cleanly closed: a browser that
// was ended (the program killed, the till switched off) would otherwise offer
// to restore the pages it had, the kiosk page among them, in a window of its
// own. A preferences file that cannot be read is left for the browser.
void preparePreferences(std::string const& profile)
{
    auto const directory = pathFromUtf8(profile) / "Default";
    auto const file = directory / "Preferences";
    std::error_code error;
    rapidjson::Document preferences;
    if (std::filesystem::exists(file, error)) {
        std::ifstream in(file, std::ios::binary);
        std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        preferences.Parse(text.data(), text.size());
        if (preferences.HasParseError() || !preferences.IsObject())
            return;
    } else {
        std::filesystem::create_directories(directory, error);
        preferences.Parse(firstPreferences);
    }
    auto& allocator = preferences.GetAllocator();
    auto& profileSection = objectMemberFor(preferences, "profile", allocator);
    setMember(profileSection, "exit_type", rapidjson::Value("Normal"), allocator);
    setMember(profileSection, "exited_cleanly", rapidjson::Value(true), allocator);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    preferences.Accept(writer);
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(buffer.GetString(), static_cast<std::streamsize>(buffer.GetSize()));
}

// The window's title is the top document's; the page's own <title> is a
// placeholder the program shows nowhere. Runs in a world of its own so the
// page's scripts neither see nor undo it.
std::string titleScript(std::string_view origin, std::string_view title)
{
    return "(() => { if (window.top !== window || location.origin !== " + jsonQuote(origin)
        + ") return; const set = () => { document.title = " + jsonQuote(title)
        + "; }; document.addEventListener('DOMContentLoaded', set); })();";
}

}

BrowserShell::BrowserShell(ShellContext const& context, WindowConfig const& config)
    : m_context(context)
    , m_config(config)
    , m_acl(context.capability)
    , m_origin(browserPageOrigin)
{
}

BrowserShell::~BrowserShell()
{
    // The pipe closes first: a browser that still reads it takes that as the
    // end; the process group is ended after it in any case.
    m_pipe.reset();
    m_process.reset();
}

std::expected<std::unique_ptr<BrowserShell>, std::string> BrowserShell::create(ShellContext const& context, BrowserOptions const& options)
{
    if (context.windows.empty())
        return std::unexpected(std::string("no window is configured"));
    std::unique_ptr<BrowserShell> shell(new BrowserShell(context, context.windows.front()));
    if (auto started = shell->start(options); !started)
        return std::unexpected(started.error());
    return shell;
}

std::expected<void, std::string> BrowserShell::start(BrowserOptions const& options)
{
    auto executable = findBrowser();
    if (!executable)
        return std::unexpected(executable.error());
    auto profile = browserProfileDirectory();
    if (!profile)
        return std::unexpected(profile.error());
    preparePreferences(*profile);

    std::vector<std::string> arguments {
        "--remote-debugging-pipe",
        "--user-data-dir=" + *profile,
        // The page is loaded only once interception and the binding are set
        // up. An empty document, not about:blank: given that, Chromium opens an
        // ordinary browser window with a new tab instead of an app window.
        "--app=data:text/html,",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-default-apps",
        "--disable-extensions",
        "--password-store=basic",
        "--hide-crash-restore-bubble",
        "--noerrdialogs",
        "--overscroll-history-navigation=0",
        "--disable-features=Translate,MediaRouter",
    };
    if (m_config.fullscreen == Toggle::On)
        arguments.push_back("--start-fullscreen");
    arguments.insert(arguments.end(), options.extraArguments.begin(), options.extraArguments.end());

    auto process = BrowserProcess::start(*executable, arguments);
    if (!process)
        return std::unexpected(process.error());
    m_process = std::move(*process);
    m_pipe = std::make_unique<DevToolsPipe>(m_process->takeToBrowser(), m_process->takeFromBrowser());
    return attachToPage();
}

// Start-up order matters: interception, the binding and the permission must
// be in place before the page's first request, so the browser starts on
// about:blank and is sent to the page last.
std::expected<void, std::string> BrowserShell::attachToPage()
{
    auto version = m_pipe->call("Browser.getVersion", "{}", {}, startTimeout);
    if (!version) {
        // Given a profile that a browser already runs on, a Chromium-based
        // browser hands its command line to that one and ends at once, by
        // itself and without a crash.
        if (m_process->waitForExit(5s) && m_process->endedCleanly())
            return std::unexpected(std::string("the browser profile is in use by another window"));
        return std::unexpected("the browser did not start: " + version.error());
    }

    // Every page target, the app window's included, is attached as it appears,
    // and new ones wait before loading anything: a window the framed
    // application opens is closed before it shows a byte.
    auto attach = m_pipe->call("Target.setAutoAttach",
        R"({"autoAttach":true,"waitForDebuggerOnStart":true,"flatten":true,"filter":[{"type":"page","exclude":false}]})");
    if (!attach)
        return std::unexpected(attach.error());
    if (auto discover = m_pipe->call("Target.setDiscoverTargets", R"({"discover":true})"); !discover)
        return std::unexpected(discover.error());

    bool waiting = false;
    auto const deadline = Clock::now() + startTimeout;
    std::vector<rapidjson::Document> early;
    while (m_sessionId.empty()) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms)
            return std::unexpected(std::string("the browser opened no window"));
        auto event = m_pipe->nextEvent(left);
        if (!event)
            return std::unexpected(event.error());
        if (!*event)
            continue;
        auto const& message = **event;
        auto const method = stringMember(message, "method");
        auto const* params = objectMember(message, "params");
        auto const* info = params ? objectMember(*params, "targetInfo") : nullptr;
        if (info && stringMember(*info, "type") == "page") {
            if (method == "Target.attachedToTarget") {
                // Caught as it was created: it waits until set up.
                m_sessionId = stringMember(*params, "sessionId");
                m_targetId = stringMember(*info, "targetId");
                auto it = params->FindMember("waitingForDebugger");
                waiting = it != params->MemberEnd() && it->value.IsBool() && it->value.GetBool();
                continue;
            }
            if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
                // There before auto-attaching began.
                m_targetId = stringMember(*info, "targetId");
                auto attached = m_pipe->call("Target.attachToTarget", R"({"targetId":)" + jsonQuote(m_targetId) + R"(,"flatten":true})");
                if (!attached)
                    return std::unexpected(attached.error());
                m_sessionId = stringMember(*attached, "sessionId");
                if (m_sessionId.empty())
                    return std::unexpected(std::string("the browser's window could not be attached"));
                continue;
            }
        }
        early.push_back(std::move(**event));
    }

    auto const session = std::string_view(m_sessionId);
    for (auto const* method : { "Page.enable", "Runtime.enable" }) {
        if (auto enabled = m_pipe->call(method, "{}", session); !enabled)
            return std::unexpected(enabled.error());
    }
    auto tree = m_pipe->call("Page.getFrameTree", "{}", session);
    if (!tree)
        return std::unexpected(tree.error());
    auto const* frameTree = objectMember(*tree, "frameTree");
    auto const* frame = frameTree ? objectMember(*frameTree, "frame") : nullptr;
    m_mainFrameId = frame ? stringMember(*frame, "id") : std::string_view {};
    if (m_mainFrameId.empty())
        return std::unexpected(std::string("the browser's window has no main frame"));

    // Our origin is answered from the asset table; every document request is
    // seen so that the top frame can be kept on the page.
    auto const fetch = m_pipe->call("Fetch.enable",
        R"({"patterns":[{"urlPattern":)" + jsonQuote(m_origin + "/*") + R"(,"requestStage":"Request"},)"
            + R"({"urlPattern":"*","resourceType":"Document","requestStage":"Request"}]})",
        session);
    if (!fetch)
        return std::unexpected(fetch.error());
    auto const title = m_pipe->call("Page.addScriptToEvaluateOnNewDocument",
        R"({"source":)" + jsonQuote(titleScript(m_origin, m_config.title)) + R"(,"worldName":"pexolin-shell"})", session);
    if (!title)
        return std::unexpected(title.error());
    if (auto binding = m_pipe->call("Runtime.addBinding", R"({"name":)" + jsonQuote(browserBinding) + "}", session); !binding)
        return std::unexpected(binding.error());
    // A public framed application reaches the print bridge on loopback only
    // when the top-level page holds the permission. Chromium has split it into
    // loopback and local network; a browser that knows only the first name
    // refuses the whole list, and is then given that one.
    auto const granted = m_pipe->call("Browser.grantPermissions",
        R"({"permissions":["localNetworkAccess","loopbackNetwork","localNetwork"],"origin":)" + jsonQuote(m_origin) + "}");
    if (!granted) {
        auto const older = m_pipe->call(
            "Browser.grantPermissions", R"({"permissions":["localNetworkAccess"],"origin":)" + jsonQuote(m_origin) + "}");
        if (!older)
            return std::unexpected(older.error());
    }

    auto window = m_pipe->call("Browser.getWindowForTarget", R"({"targetId":)" + jsonQuote(m_targetId) + "}");
    if (!window)
        return std::unexpected(window.error());
    if (auto it = window->FindMember("windowId"); it != window->MemberEnd() && it->value.IsInt())
        m_windowId = it->value.GetInt();

    if (waiting) {
        if (auto resumed = m_pipe->post("Runtime.runIfWaitingForDebugger", "{}", session); !resumed)
            return std::unexpected(resumed.error());
    }
    // Not waited for: its answer comes only once the page's request has been
    // answered, which the event loop does.
    if (auto navigated = m_pipe->post("Page.navigate", R"({"url":)" + jsonQuote(m_origin + m_config.url) + "}", session); !navigated)
        return std::unexpected(navigated.error());

    for (auto const& event : early)
        handleEvent(event);
    m_nextWatch = Clock::now();
    return {};
}

int BrowserShell::run()
{
    while (!m_done) {
        auto const now = Clock::now();
        if (now >= m_nextWatch) {
            watchWindow();
            m_nextWatch = Clock::now() + watchInterval;
            continue;
        }
        auto event = m_pipe->nextEvent(std::chrono::duration_cast<std::chrono::milliseconds>(m_nextWatch - now) + 1ms);
        if (!event)
            break; // the browser has gone: its window was closed
        if (*event)
            handleEvent(**event);
        if (m_frontRequested.exchange(false))
            bringToFront();
        if (m_closeRequested.exchange(false) && !m_pipe->call("Browser.close"))
            break;
    }
    m_done = true;
    m_pipe.reset();
    m_process->waitForExit(5s);
    return 0;
}

std::string_view BrowserShell::label() const
{
    return m_config.label;
}

void BrowserShell::close()
{
    m_action = Action::Close;
}

void BrowserShell::minimize()
{
    m_action = Action::Minimize;
}

void BrowserShell::requestFront()
{
    m_frontRequested = true;
}

void BrowserShell::requestClose()
{
    m_closeRequested = true;
}

// Someone started the program again: the window they expected to open is
// this one, wherever it is now.
void BrowserShell::bringToFront()
{
    if (m_windowId != 0) {
        setWindowState("normal");
        if (m_config.fullscreen == Toggle::On)
            setWindowState("fullscreen");
        m_windowState = WindowState::Shown;
    }
    (void)m_pipe->post("Page.bringToFront", "{}", m_sessionId);
}

void BrowserShell::handleEvent(rapidjson::Document const& event)
{
    auto const method = stringMember(event, "method");
    auto const* params = objectMember(event, "params");
    if (!params)
        return;
    auto const session = stringMember(event, "sessionId");

    if (method == "Target.attachedToTarget") {
        auto const* info = objectMember(*params, "targetInfo");
        auto it = params->FindMember("waitingForDebugger");
        if (info)
            targetAppeared(*info, stringMember(*params, "sessionId"), it != params->MemberEnd() && it->value.IsBool() && it->value.GetBool());
        return;
    }
    if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
        if (auto const* info = objectMember(*params, "targetInfo"))
            targetAppeared(*info, {}, false);
        return;
    }
    if (method == "Target.targetDestroyed") {
        if (stringMember(*params, "targetId") == m_targetId)
            m_done = true;
        return;
    }
    if (method == "Target.detachedFromTarget") {
        if (stringMember(*params, "sessionId") == m_sessionId)
            m_done = true;
        return;
    }
    if (session != m_sessionId)
        return;

    if (method == "Fetch.requestPaused") {
        requestPaused(*params);
    } else if (method == "Runtime.executionContextCreated") {
        auto const* context = objectMember(*params, "context");
        auto const* aux = context ? objectMember(*context, "auxData") : nullptr;
        if (!aux)
            return;
        auto isDefault = aux->FindMember("isDefault");
        auto id = context->FindMember("id");
        if (isDefault != aux->MemberEnd() && isDefault->value.IsBool() && isDefault->value.GetBool()
            && stringMember(*aux, "frameId") == m_mainFrameId && stringMember(*context, "origin") == m_origin && id != context->MemberEnd()
            && id->value.IsInt())
            m_pageContext = id->value.GetInt();
    } else if (method == "Runtime.executionContextDestroyed") {
        auto id = params->FindMember("executionContextId");
        if (id != params->MemberEnd() && id->value.IsInt() && id->value.GetInt() == m_pageContext)
            m_pageContext = 0;
    } else if (method == "Runtime.executionContextsCleared") {
        m_pageContext = 0;
    } else if (method == "Runtime.bindingCalled") {
        bindingCalled(*params);
    } else if (method == "Page.frameNavigated") {
        // Whatever took the top frame past the interception (a file dropped on
        // the window, a load the network never sees) is undone at once.
        // The empty start document is left by our own navigation.
        auto const* frame = objectMember(*params, "frame");
        if (!frame || stringMember(*frame, "id") != m_mainFrameId)
            return;
        if (stringMember(*frame, "url").starts_with(m_origin + "/"))
            m_pageShown = true;
        else if (m_pageShown)
            (void)m_pipe->post("Page.navigate", R"({"url":)" + jsonQuote(m_origin + m_config.url) + "}", m_sessionId);
    }
}

// The app window is the first page target; any later one (a pop-up, a link
// to a new window, developer tools) is closed, and before it loads when it was
// caught waiting.
void BrowserShell::targetAppeared(rapidjson::Value const& targetInfo, std::string_view sessionId, bool waiting)
{
    auto const targetId = stringMember(targetInfo, "targetId");
    if (targetId.empty() || targetId == m_targetId)
        return;
    // F12 and the like open the developer tools as a target of their own: a
    // preference or policy that forbids them would forbid this program's
    // protocol connection too, so they are closed as they appear.
    bool const developerTools = stringMember(targetInfo, "url").starts_with("devtools://");
    if (stringMember(targetInfo, "type") != "page" && !developerTools) {
        // Not ours to stop: let it run and let go of it.
        if (!sessionId.empty()) {
            if (waiting)
                (void)m_pipe->post("Runtime.runIfWaitingForDebugger", "{}", sessionId);
            (void)m_pipe->post("Target.detachFromTarget", R"({"sessionId":)" + jsonQuote(sessionId) + "}");
        }
        return;
    }
    (void)m_pipe->post("Target.closeTarget", R"({"targetId":)" + jsonQuote(targetId) + "}");
}

void BrowserShell::requestPaused(rapidjson::Value const& params)
{
    auto const requestId = std::string(stringMember(params, "requestId"));
    auto const* request = objectMember(params, "request");
    auto const url = request ? stringMember(*request, "url") : std::string_view {};
    if (url.starts_with(m_origin + "/")) {
        serveAsset(requestId, url);
        return;
    }
    // The top frame shows the page and nothing else; frames inside it are the
    // administration application's business. An aborted navigation leaves the
    // page as it was, without an error page.
    if (stringMember(params, "resourceType") == "Document" && stringMember(params, "frameId") == m_mainFrameId) {
        (void)m_pipe->post("Fetch.failRequest", R"({"requestId":)" + jsonQuote(requestId) + R"(,"errorReason":"Aborted"})", m_sessionId);
        return;
    }
    (void)m_pipe->post("Fetch.continueRequest", R"({"requestId":)" + jsonQuote(requestId) + "}", m_sessionId);
}

void BrowserShell::serveAsset(std::string const& requestId, std::string_view url)
{
    auto path = url.substr(m_origin.size());
    path = path.substr(0, path.find_first_of("?#"));

    int status = 200;
    std::string mimeType = "text/plain";
    std::string body;
    auto asset = m_context.assets.get(path);
    if (asset) {
        mimeType = asset->mimeType;
        body = base64Encode(asset->bytes);
    } else {
        bool const missing = asset.error().kind == AssetErrorKind::NotFound;
        status = missing ? 404 : 500;
        std::string_view const text = missing ? "Not Found" : "Internal Server Error";
        body = base64Encode({ reinterpret_cast<std::uint8_t const*>(text.data()), text.size() });
    }
    (void)m_pipe->post("Fetch.fulfillRequest",
        R"({"requestId":)" + jsonQuote(requestId) + R"(,"responseCode":)" + std::to_string(status)
            + R"(,"responseHeaders":[{"name":"Content-Type","value":)" + jsonQuote(mimeType)
            + R"(},{"name":"Cache-Control","value":"no-store"}],"body":")" + body + "\"}",
        m_sessionId);
}

// The binding exists in every frame of the window (and in other worlds), so
// a call counts only when it comes from the page's own top-level document:
// the main frame's default context, created for our origin.
void BrowserShell::bindingCalled(rapidjson::Value const& params)
{
    auto context = params.FindMember("executionContextId");
    if (stringMember(params, "name") != browserBinding || context == params.MemberEnd() || !context->value.IsInt() || m_pageContext == 0
        || context->value.GetInt() != m_pageContext)
        return;
    rapidjson::Document call;
    auto const payload = stringMember(params, "payload");
    call.Parse(payload.data(), payload.size());
    if (call.HasParseError() || !call.IsObject() || !call.HasMember("id") || !call["id"].IsInt())
        return;
    int const id = call["id"].GetInt();
    auto const command = stringMember(call, "cmd");
    if (command.empty())
        return reply(id, std::unexpected(std::string("malformed call")));

    Invocation invocation;
    invocation.command = command;
    if (auto args = call.FindMember("args"); args != call.MemberEnd())
        invocation.arguments = jsonText(args->value);
    invocation.origin = CallerOrigin::Local;

    m_action = Action::None;
    auto const result = invokeCommand(m_acl, *this, invocation);
    reply(id, result);
    // After the reply has gone out, as in the WebKitGTK window.
    auto const action = std::exchange(m_action, Action::None);
    if (action == Action::Close) {
        // The browser ends once its window has closed; run() sees the pipe close.
        if (!m_pipe->call("Browser.close"))
            m_done = true;
    } else if (action == Action::Minimize) {
        doMinimize();
    }
}

// Answered the way the WebKitGTK bridge world answers: a message the page posts
// to itself, which its shell.ts takes only from its own window.
void BrowserShell::reply(int id, std::expected<std::string, std::string> const& result)
{
    auto const message = "window.postMessage({kind:'pexolin:reply',id:" + std::to_string(id)
        + (result ? ",ok:true,value:" + *result : ",ok:false,error:" + jsonQuote(result.error())) + "},'/')";
    (void)m_pipe->post("Runtime.evaluate",
        R"({"expression":)" + jsonQuote(message) + R"(,"contextId":)" + std::to_string(m_pageContext) + "}", m_sessionId);
}

void BrowserShell::setWindowState(char const* state)
{
    (void)m_pipe->call(
        "Browser.setWindowBounds", R"({"windowId":)" + std::to_string(m_windowId) + R"(,"bounds":{"windowState":")" + state + "\"}}");
}

// A full-screen window cannot be minimised directly: it is made normal first.
void BrowserShell::doMinimize()
{
    if (m_windowId == 0)
        return;
    setWindowState("normal");
    setWindowState("minimized");
    m_windowState = WindowState::Minimizing;
    m_minimizeStarted = Clock::now();
}

// The browser tells nobody when the window manager restores a window, so its
// state is read back a few times a second: a minimised window that is shown
// again goes back to full screen, and so does one that left full screen any
// other way (F11).
void BrowserShell::watchWindow()
{
    if (m_windowId == 0 || m_config.fullscreen != Toggle::On)
        return;
    auto bounds = m_pipe->call("Browser.getWindowBounds", R"({"windowId":)" + std::to_string(m_windowId) + "}");
    if (!bounds)
        return;
    auto const* values = objectMember(*bounds, "bounds");
    auto const state = values ? stringMember(*values, "windowState") : std::string_view {};
    switch (m_windowState) {
    case WindowState::Minimizing:
        if (state == "minimized")
            m_windowState = WindowState::Minimized;
        else if (Clock::now() - m_minimizeStarted > minimizeGrace)
            m_windowState = WindowState::Shown;
        return;
    case WindowState::Minimized:
        if (state == "minimized")
            return;
        m_windowState = WindowState::Shown;
        break;
    case WindowState::Shown:
        break;
    }
    if (state == "normal" || state == "maximized")
        setWindowState("fullscreen");
}

}
