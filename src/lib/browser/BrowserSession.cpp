#include "BrowserSession.h"

#include "BrowserProfile.h"

namespace pexolin {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The browser is slow to start on a busy machine, and its first page target
// appears only once its window exists.
constexpr auto startTimeout = 60s;

// The window's title is the top document's; the page's own <title> is a
// placeholder the program shows nowhere. Runs in a world of its own so the
// page's scripts neither see nor undo it.
std::string titleScript(std::string_view origin, std::string_view title)
{
    return "(() => { if (window.top !== window || location.origin !== " + jsonQuote(origin)
        + ") return; const set = () => { document.title = " + jsonQuote(title)
        + "; }; document.addEventListener('DOMContentLoaded', set); })();";
}

std::string permissionsParams(std::vector<std::string> const& names, std::string const& origin)
{
    std::string list;
    for (auto const& name : names)
        list += (list.empty() ? "" : ",") + jsonQuote(name);
    return R"({"permissions":[)" + list + R"(],"origin":)" + jsonQuote(origin) + "}";
}

}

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

std::optional<int> intMember(rapidjson::Value const& object, char const* name)
{
    if (!object.IsObject())
        return std::nullopt;
    auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsInt())
        return std::nullopt;
    return it->value.GetInt();
}

bool boolMember(rapidjson::Value const& object, char const* name)
{
    if (!object.IsObject())
        return false;
    auto it = object.FindMember(name);
    return it != object.MemberEnd() && it->value.IsBool() && it->value.GetBool();
}

BrowserSession::BrowserSession(StartedBrowser browser, ShellLog log)
    : m_browser(std::move(browser))
    , m_log(std::move(log))
    , m_pipe(std::make_unique<DevToolsPipe>(std::move(m_browser.pipe), m_log))
{
}

BrowserSession::~BrowserSession()
{
    // The pipe closes first: a browser that still reads it takes that as the
    // end; the process and what it started are ended after it in any case.
    m_pipe.reset();
    if (m_browser.process)
        m_browser.process->end();
}

std::expected<std::unique_ptr<BrowserSession>, Failure> BrowserSession::open(StartedBrowser browser, SessionSetup const& setup, ShellLog log)
{
    std::unique_ptr<BrowserSession> session(new BrowserSession(std::move(browser), std::move(log)));
    if (auto ready = session->setUp(setup); !ready)
        return std::unexpected(ready.error());
    return session;
}

// Why a browser that went away during the set-up did: a Chromium-based
// browser given a profile that another one runs on hands its command line to
// that one and ends at once, by itself and with success; any other early end
// (no display, a broken installation) is reported with its status.
Failure BrowserSession::failedStart(Failure const& reason)
{
    auto& process = *m_browser.process;
    if (!process.waitForExit(5s))
        return Failure("the browser did not start: " + reason.message, reason);
    if (process.exitCode() == 0 && !m_browser.profile.empty() && profileInUse(m_browser.profile))
        return Failure("the browser profile is in use by another window", reason);
    return Failure("the browser ended as it started (" + process.exitDescription() + ")", reason);
}

// Start-up order matters: interception, the binding and the permission must
// be in place before the page's first request, so the browser starts on an
// empty document and is sent to the page last.
std::expected<void, Failure> BrowserSession::setUp(SessionSetup const& setup)
{
    if (auto version = m_pipe->call("Browser.getVersion", "{}", {}, startTimeout); !version)
        return std::unexpected(failedStart(version.error()));
    if (auto attached = attachAppWindow(); !attached)
        return std::unexpected(m_pipe->closed() ? failedStart(attached.error()) : attached.error());

    auto const session = std::string_view(m_sessionId);
    for (auto const* method : { "Page.enable", "Runtime.enable" }) {
        if (auto enabled = m_pipe->call(method, "{}", session); !enabled)
            return std::unexpected(enabled.error());
    }
    // Only for its word that the page's process died; Target.targetCrashed
    // says the same where it is missing.
    (void)m_pipe->call("Inspector.enable", "{}", session);
    auto tree = m_pipe->call("Page.getFrameTree", "{}", session);
    if (!tree)
        return std::unexpected(tree.error());
    auto const* frameTree = objectMember(*tree, "frameTree");
    auto const* frame = frameTree ? objectMember(*frameTree, "frame") : nullptr;
    m_mainFrameId = frame ? stringMember(*frame, "id") : std::string_view {};
    if (m_mainFrameId.empty())
        return std::unexpected(Failure("the browser's window has no main frame"));

    // Our origin is answered by the window; every document request is seen
    // so that the top frame can be kept on the page.
    auto const fetch = m_pipe->call("Fetch.enable",
        R"({"patterns":[{"urlPattern":)" + jsonQuote(setup.pageOrigin + "/*") + R"(,"requestStage":"Request"},)"
            + R"({"urlPattern":"*","resourceType":"Document","requestStage":"Request"}]})",
        session);
    if (!fetch)
        return std::unexpected(fetch.error());
    auto const title = m_pipe->call("Page.addScriptToEvaluateOnNewDocument",
        R"({"source":)" + jsonQuote(titleScript(setup.pageOrigin, setup.title)) + R"(,"worldName":"pexolin-shell"})", session);
    if (!title)
        return std::unexpected(title.error());
    if (auto binding = m_pipe->call("Runtime.addBinding", R"({"name":)" + jsonQuote(setup.binding) + "}", session); !binding)
        return std::unexpected(binding.error());
    if (auto granted = grantPermissions(setup); !granted)
        return std::unexpected(granted.error());

    auto window = m_pipe->call("Browser.getWindowForTarget", R"({"targetId":)" + jsonQuote(m_targetId) + "}");
    if (!window)
        return std::unexpected(window.error());
    m_windowId = intMember(*window, "windowId").value_or(0);

    if (m_waiting) {
        if (auto resumed = m_pipe->post("Runtime.runIfWaitingForDebugger", "{}", session); !resumed)
            return std::unexpected(resumed.error());
    }
    return {};
}

// Every page target, the app window's included, is attached as it appears,
// and new ones wait before loading anything: a window the framed application
// opens is closed before it shows a byte.
std::expected<void, Failure> BrowserSession::attachAppWindow()
{
    auto attach = m_pipe->call("Target.setAutoAttach",
        R"({"autoAttach":true,"waitForDebuggerOnStart":true,"flatten":true,"filter":[{"type":"page","exclude":false}]})");
    if (!attach)
        return std::unexpected(attach.error());
    if (auto discover = m_pipe->call("Target.setDiscoverTargets", R"({"discover":true})"); !discover)
        return std::unexpected(discover.error());

    auto const deadline = Clock::now() + startTimeout;
    while (m_sessionId.empty()) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms)
            return std::unexpected(Failure("the browser opened no window"));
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
                m_waiting = boolMember(*params, "waitingForDebugger");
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
                    return std::unexpected(Failure("the browser's window could not be attached"));
                continue;
            }
        }
        m_early.push_back(std::move(**event));
    }
    return {};
}

// A public framed application reaches the print bridge on loopback only when
// the top-level page holds the permission. Chromium has named it more than
// one way over time, refuses a whole list for one name it does not know, and
// takes away for the origin every permission a grant does not list: so each
// name is tried alone, and the known ones are granted together at the end. A
// browser older than the permission needs none of them.
std::expected<void, Failure> BrowserSession::grantPermissions(SessionSetup const& setup)
{
    std::vector<std::string> known;
    for (auto const& name : setup.permissions) {
        auto tried = m_pipe->call("Browser.grantPermissions", permissionsParams({ name }, setup.pageOrigin));
        if (tried)
            known.push_back(name);
        else if (m_pipe->closed())
            return std::unexpected(tried.error());
    }
    if (known.empty()) {
        if (m_log && !setup.permissions.empty())
            m_log("the browser knows none of the permissions the page is granted; it is taken to need none");
        return {};
    }
    if (known.size() > 1) {
        if (auto all = m_pipe->call("Browser.grantPermissions", permissionsParams(known, setup.pageOrigin)); !all)
            return std::unexpected(all.error());
    }
    m_granted = std::move(known);
    return {};
}

void BrowserSession::load(std::string const& url)
{
    (void)m_pipe->post("Page.navigate", R"({"url":)" + jsonQuote(url) + "}", m_sessionId);
}

void BrowserSession::postToPage(std::string_view method, std::string const& params)
{
    (void)m_pipe->post(method, params, m_sessionId);
}

}
