#include "BrowserWindow.h"

#include "PageRequests.h"
#include "PageTargets.h"

#include <thread>
#include <utility>

namespace pexolin {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Chromium has called the permission a page needs to reach the bridge on
// loopback by more than one name.
std::vector<std::string> const pagePermissions { "localNetworkAccess", "loopbackNetwork", "localNetwork" };

std::string secondsText(std::chrono::milliseconds delay)
{
    return std::to_string(delay.count() / 1000) + " s";
}

}

BrowserWindow::BrowserWindow(ShellContext const& context, WindowConfig const& config, BrowserLauncher launcher, ShellLog log)
    : Window(context, config, browserPageOrigin, std::move(log))
    , m_launcher(std::move(launcher))
    , m_setup { browserPageOrigin, config.title, browserBinding, pagePermissions }
    , m_watch(config.fullscreen == Toggle::On)
{
}

BrowserWindow::~BrowserWindow() = default;

std::expected<std::unique_ptr<BrowserWindow>, Failure> BrowserWindow::create(
    ShellContext const& context, BrowserLauncher launcher, ShellLog log)
{
    if (context.windows.empty())
        return std::unexpected(Failure("no window is configured"));
    std::unique_ptr<BrowserWindow> window(new BrowserWindow(context, context.windows.front(), std::move(launcher), std::move(log)));
    if (auto started = window->startBrowser(); !started)
        return std::unexpected(started.error());
    return window;
}

std::expected<void, Failure> BrowserWindow::startBrowser()
{
    ++m_starts;
    auto const now = Clock::now();
    m_browserBackOff.started(now);
    auto browser = m_launcher();
    if (!browser)
        return std::unexpected(browser.error());
    auto session = BrowserSession::open(std::move(*browser), m_setup, [this](std::string const& line) { log(line); });
    if (!session)
        return std::unexpected(session.error());
    m_session = std::move(*session);
    m_pageContext = 0;
    m_pageShown = false;
    m_closing = false;
    m_reloadAt.reset();
    m_watch.reset();
    m_pageBackOff.started(now);
    m_session->load(pageUrl());
    for (auto const& event : m_session->takeEarlyEvents())
        handleEvent(event);
    return {};
}

int BrowserWindow::runImpl()
{
    for (;;) {
        if (!m_session) {
            if (!waitBeforeRestart(m_browserBackOff.nextDelay(Clock::now())))
                return 0;
            if (auto started = startBrowser(); !started) {
                m_session.reset();
                log("the browser could not be started again: " + started.error().message);
                continue;
            }
        }
        auto const ending = serve();
        auto& process = m_session->process();
        switch (ending) {
        case Ending::Closed:
            process.waitForExit(5s);
            m_session.reset();
            return 0;
        case Ending::Crashed:
            process.waitForExit(5s);
            log("the browser ended by itself (" + process.exitDescription() + "); starting it again");
            break;
        case Ending::Hung:
            process.end();
            log("the browser stopped answering and was ended (" + process.exitDescription() + "); starting it again");
            break;
        }
        m_session.reset();
        m_pageContext = 0;
    }
}

BrowserWindow::Ending BrowserWindow::serve()
{
    auto nextWatch = Clock::now();
    for (;;) {
        runTasks();
        if (m_closed)
            return Ending::Closed;
        auto& pipe = m_session->pipe();
        if (pipe.hung())
            return Ending::Hung;
        auto const now = Clock::now();
        if (m_reloadAt && now >= *m_reloadAt) {
            m_reloadAt.reset();
            m_pageBackOff.started(now);
            m_session->load(pageUrl());
            continue;
        }
        if (now >= nextWatch) {
            m_watch.check(*m_session);
            nextWatch = Clock::now() + WindowWatch::interval;
            continue;
        }
        auto until = nextWatch;
        if (m_reloadAt && *m_reloadAt < until)
            until = *m_reloadAt;
        auto event = pipe.nextEvent(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + 1ms);
        if (!event)
            return m_closing ? Ending::Closed : Ending::Crashed;
        if (*event)
            handleEvent(**event);
    }
}

bool BrowserWindow::waitBeforeRestart(std::chrono::milliseconds delay)
{
    auto const deadline = Clock::now() + delay;
    for (;;) {
        runTasks();
        if (m_closed)
            return false;
        auto const now = Clock::now();
        if (now >= deadline)
            return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, WindowWatch::interval));
    }
}

void BrowserWindow::runTasks()
{
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(m_tasksLock);
        tasks.swap(m_tasks);
    }
    for (auto& task : tasks)
        task();
}

void BrowserWindow::dispatchImpl(std::function<void()> task)
{
    std::lock_guard lock(m_tasksLock);
    m_tasks.push_back(std::move(task));
}

void BrowserWindow::closeImpl()
{
    closing();
    m_closing = true;
    // The browser ends once its window has closed; serve() sees the pipe close.
    if (!m_session || !m_session->pipe().call("Browser.close", "{}", {}, 5s))
        m_closed = true;
}

void BrowserWindow::minimizeImpl()
{
    if (m_session)
        m_watch.minimize(*m_session);
}

// Someone started the program again: the window they expected to open is
// this one, wherever it is now.
void BrowserWindow::bringToFrontImpl()
{
    if (m_session)
        m_watch.bringToFront(*m_session);
}

void BrowserWindow::handleEvent(rapidjson::Document const& event)
{
    auto const method = stringMember(event, "method");
    auto const* params = objectMember(event, "params");
    if (!params)
        return;
    auto const session = stringMember(event, "sessionId");
    auto& browser = *m_session;

    if (method == "Target.attachedToTarget") {
        if (auto const* info = objectMember(*params, "targetInfo"))
            keepOneWindow(browser, *info, stringMember(*params, "sessionId"), boolMember(*params, "waitingForDebugger"));
        return;
    }
    if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
        if (auto const* info = objectMember(*params, "targetInfo"))
            keepOneWindow(browser, *info, {}, false);
        return;
    }
    if (method == "Target.targetCrashed") {
        if (stringMember(*params, "targetId") == browser.targetId())
            pageCrashed(stringMember(*params, "status"));
        return;
    }
    // The window's page target goes only when its window closes.
    if (method == "Target.targetDestroyed") {
        if (stringMember(*params, "targetId") == browser.targetId()) {
            closing();
            m_closing = m_closed = true;
        }
        return;
    }
    if (method == "Target.detachedFromTarget") {
        if (stringMember(*params, "sessionId") == browser.sessionId()) {
            closing();
            m_closing = m_closed = true;
        }
        return;
    }
    if (session != browser.sessionId())
        return;

    if (method == "Fetch.requestPaused") {
        answerPausedRequest(browser, *params, pageOrigin(), [this](std::string_view url, FrameKind frame) { return pageAsset(url, frame); });
    } else if (method == "Runtime.executionContextCreated") {
        contextCreated(*params);
    } else if (method == "Runtime.executionContextDestroyed") {
        if (intMember(*params, "executionContextId") == m_pageContext)
            m_pageContext = 0;
    } else if (method == "Runtime.executionContextsCleared") {
        m_pageContext = 0;
    } else if (method == "Runtime.bindingCalled") {
        bindingCalled(*params);
    } else if (method == "Page.frameNavigated") {
        frameNavigated(*params);
    } else if (method == "Inspector.targetCrashed") {
        pageCrashed("crashed");
    }
}

// The page's own document is the main frame's default context of our origin;
// the binding exists in every frame of the window (and in other worlds), so
// calls count only from that context.
void BrowserWindow::contextCreated(rapidjson::Value const& params)
{
    auto const* context = objectMember(params, "context");
    auto const* aux = context ? objectMember(*context, "auxData") : nullptr;
    auto const id = context ? intMember(*context, "id") : std::nullopt;
    if (!aux || !id || !boolMember(*aux, "isDefault"))
        return;
    auto const frame = stringMember(*aux, "frameId") == m_session->mainFrameId() ? FrameKind::Main : FrameKind::Other;
    if (callerOf(std::string(stringMember(*context, "origin")) + "/", frame) == CallerOrigin::Local)
        m_pageContext = *id;
}

// Whatever took the top frame past the interception (a file dropped on the
// window, a load the network never sees) is undone at once. The start
// document is left by our own navigation, and once the page shows, the
// history is emptied so that Back (a mouse button, Alt+Left) has nowhere to
// go: going back would load the whole application again and lose the order
// being typed.
void BrowserWindow::frameNavigated(rapidjson::Value const& params)
{
    auto const* frame = objectMember(params, "frame");
    if (!frame || stringMember(*frame, "id") != m_session->mainFrameId())
        return;
    if (isPageUrl(stringMember(*frame, "url"))) {
        if (!m_pageShown)
            m_session->postToPage("Page.resetNavigationHistory", "{}");
        m_pageShown = true;
    } else if (m_pageShown) {
        // The page that comes back starts a history of its own again.
        m_pageShown = false;
        m_session->load(pageUrl());
    }
}

// The page's process died (out of memory, a browser bug): the browser shows
// its crash page until told otherwise, so the page is loaded again.
void BrowserWindow::pageCrashed(std::string_view how)
{
    m_pageContext = 0;
    m_pageShown = false;
    if (m_reloadAt)
        return;
    auto const delay = m_pageBackOff.nextDelay(Clock::now());
    m_reloadAt = Clock::now() + delay;
    log("the page's process ended (" + std::string(how.empty() ? "crashed" : how) + "); loading the page again"
        + (delay > 0ms ? " in " + secondsText(delay) : std::string()));
}

void BrowserWindow::bindingCalled(rapidjson::Value const& params)
{
    auto const context = intMember(params, "executionContextId");
    if (stringMember(params, "name") != browserBinding || m_pageContext == 0 || context != m_pageContext)
        return;
    auto const payload = stringMember(params, "payload");
    rapidjson::Document call;
    call.Parse(payload.data(), payload.size());
    auto const id = call.HasParseError() ? std::nullopt : intMember(call, "id");
    if (!id)
        return;
    answerCall(payload, CallerOrigin::Local, [&](std::expected<std::string, Failure> const& result) { reply(*id, result); });
}

// Answered the way the WebKitGTK bridge world answers: a message the page posts
// to itself, which its shell.ts takes only from its own window.
void BrowserWindow::reply(int id, std::expected<std::string, Failure> const& result)
{
    auto const message = "window.postMessage({kind:'pexolin:reply',id:" + std::to_string(id)
        + (result ? ",ok:true,value:" + *result : ",ok:false,error:" + jsonQuote(result.error().message)) + "},'/')";
    m_session->postToPage(
        "Runtime.evaluate", R"({"expression":)" + jsonQuote(message) + R"(,"contextId":)" + std::to_string(m_pageContext) + "}");
}

}
