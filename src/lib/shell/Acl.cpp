/*
 * Resolves a capability's permission names to command names once, in the constructor, and answers
 * later checks from that set. A check passes only when the caller's origin is acceptable, a window
 * pattern matches and the command is in the set. The refusal text is the same whichever of these
 * failed.
 */
#include "Acl.h"

#include <algorithm>
#include <map>

namespace pexolin {

namespace {

// The core permissions this shell knows, with the command each one allows.
std::map<std::string_view, std::string_view> const& corePermissions()
{
    static std::map<std::string_view, std::string_view> const table {
        { "core:window:allow-create", "plugin:window|create" },
        { "core:window:allow-close", "plugin:window|close" },
        { "core:window:allow-minimize", "plugin:window|minimize" },
        { "core:window:allow-set-fullscreen", "plugin:window|set_fullscreen" },
        { "core:window:allow-start-dragging", "plugin:window|start_dragging" },
        { "core:webview:allow-create-webview", "plugin:webview|create_webview" },
        { "core:webview:allow-create-webview-window", "plugin:webview|create_webview_window" },
        { "core:webview:allow-webview-close", "plugin:webview|webview_close" },
        { "shell:allow-open", "plugin:shell|open" },
    };
    return table;
}

// There is no globbing: "*" matches any window, while "main*" would match only a window with
// exactly that label.
bool matchesWindowPattern(std::string_view pattern, std::string_view window)
{
    return pattern == "*" || pattern == window;
}

}

Failure notAllowedByAcl(std::string_view command)
{
    return Failure("Command " + std::string(command) + " not allowed by ACL");
}

Acl::Acl(Capability const& capability)
    : m_windows(capability.windows)
    , m_localOnly(capability.localOnly)
{
    // A permission missing from the table is skipped without an error, so a misspelt one shows up
    // only later, as a refused command.
    for (auto const& permission : capability.permissions)
        if (auto it = corePermissions().find(permission); it != corePermissions().end())
            m_allowed.emplace(it->second);
}

bool Acl::appliesTo(std::string_view window, CallerOrigin origin) const
{
    if (m_localOnly && origin != CallerOrigin::Local)
        return false;
    // An empty pattern list matches no window, so every command is then refused.
    return std::ranges::any_of(m_windows, [&](auto const& pattern) { return matchesWindowPattern(pattern, window); });
}

std::expected<void, Failure> Acl::check(std::string_view command, std::string_view window, CallerOrigin origin) const
{
    if (!appliesTo(window, origin) || !m_allowed.contains(command))
        return std::unexpected(notAllowedByAcl(command));
    return {};
}

}
