/*
 * Does the engine-independent work of a window: it turns page requests into asset replies, and
 * parses, runs and answers page calls. Commands reach back through close() and minimize(), which
 * only leave a note in m_pending for answerCall to act on after the answer. requestClose() and
 * requestFront() hand their work to the window's thread through dispatchImpl and share the atomic
 * m_closing.
 */
#include "Window.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <utility>

namespace pexolin {

namespace {

constexpr std::string_view notFound = "Not Found";
constexpr std::string_view internalError = "Internal Server Error";

// The reply keeps `reason` as a view, so the text passed in must outlive it; the constants above
// do.
AssetReply textReply(int status, std::string_view reason)
{
    return { status, reason, "text/plain", std::vector<std::uint8_t>(reason.begin(), reason.end()) };
}

}

// The context and the configuration are kept by reference and must outlive the window. If config
// is an element of context.windows, that vector must not grow meanwhile.
Window::Window(ShellContext const& context, WindowConfig const& config, std::string pageOrigin, ShellLog log)
    : m_context(context)
    , m_config(config)
    , m_acl(context.capability)
    , m_pageOrigin(std::move(pageOrigin))
    , m_log(std::move(log))
{
}

Window::~Window() = default;

int Window::run()
{
    return runImpl();
}

void Window::requestClose()
{
    // The flag is set before the task is queued, so requestFront() refuses from here on, even
    // while the close is still waiting to run.
    closing();
    dispatchImpl([this] { closeImpl(); });
}

bool Window::requestFront()
{
    if (m_closing)
        return false;
    dispatchImpl([this] { bringToFrontImpl(); });
    return true;
}

std::string_view Window::label() const
{
    return m_config.label;
}

void Window::close()
{
    m_pending = PendingAction::Close;
}

void Window::minimize()
{
    m_pending = PendingAction::Minimize;
}

std::string Window::pageUrl() const
{
    return m_pageOrigin + m_config.url;
}

bool Window::isPageUrl(std::string_view url) const
{
    // The slash test stops a longer host that merely begins alike: after an origin ending in
    // "localhost", "localhostx/a" has 'x' where '/' is required.
    return url.starts_with(m_pageOrigin) && url.size() > m_pageOrigin.size() && url[m_pageOrigin.size()] == '/';
}

AssetReply Window::pageAsset(std::string_view url, FrameKind frame) const
{
    if (frame != FrameKind::Main || !isPageUrl(url))
        return textReply(404, notFound);
    auto path = url.substr(m_pageOrigin.size());
    // The table is keyed by bare path, so "/index.html?v=2#top" is looked up as "/index.html".
    path = path.substr(0, path.find_first_of("?#"));
    auto asset = m_context.assets.get(path);
    if (!asset) {
        bool const missing = asset.error().kind == AssetErrorKind::NotFound;
        return textReply(missing ? 404 : 500, missing ? notFound : internalError);
    }
    return { 200, "OK", std::string(asset->mimeType), std::move(asset->bytes) };
}

CallerOrigin Window::callerOf(std::string_view documentUrl, FrameKind frame) const
{
    return frame == FrameKind::Main && isPageUrl(documentUrl) ? CallerOrigin::Local : CallerOrigin::Remote;
}

void Window::answerCall(
    std::string_view payload, CallerOrigin origin, std::function<void(std::expected<std::string, Failure> const&)> const& answer)
{
    rapidjson::Document call;
    call.Parse(payload.data(), payload.size());
    // The empty iterator is only a placeholder: the tests below run left to right and stop before
    // comparing it.
    auto const command = !call.HasParseError() && call.IsObject() ? call.FindMember("cmd") : rapidjson::Value::MemberIterator {};
    if (call.HasParseError() || !call.IsObject() || command == call.MemberEnd() || !command->value.IsString()) {
        answer(std::unexpected(Failure("malformed call")));
        return;
    }
    Invocation invocation;
    invocation.command.assign(command->value.GetString(), command->value.GetStringLength());
    // Without "args" the text stays empty, which invokeCommand takes as an empty object; an
    // explicit null is passed on and rejected there.
    if (auto arguments = call.FindMember("args"); arguments != call.MemberEnd()) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        arguments->value.Accept(writer);
        invocation.arguments.assign(buffer.GetString(), buffer.GetSize());
    }
    invocation.origin = origin;

    m_pending = PendingAction::None;
    answer(invokeCommand(m_acl, *this, invocation));
    // The slot is emptied before the action runs, so one request is carried out once.
    switch (std::exchange(m_pending, PendingAction::None)) {
    case PendingAction::Close:
        closing();
        closeImpl();
        break;
    case PendingAction::Minimize:
        minimizeImpl();
        break;
    case PendingAction::None:
        break;
    }
}

void Window::log(std::string const& line) const
{
    // Calling an empty std::function would throw, so without a log the line is dropped.
    if (m_log)
        m_log(line);
}

}
