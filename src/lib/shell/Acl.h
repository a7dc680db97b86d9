#pragma once

#include "Failure.h"

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pexolin {

// Where a call into the shell comes from. The capability applies to the
// embedded page only; a remote page holds no permission at all.
enum class CallerOrigin { Local, Remote };

// A named set of permissions granted to the page. Permissions resolve to the
// shell commands they allow ("core:window:allow-close" -> "plugin:window|close").
struct Capability {
    std::string identifier;
    std::string description;
    std::vector<std::string> windows;
    bool localOnly { true };
    std::vector<std::string> permissions;
};

// The resolved permission check. Built once; read-only afterwards, so callable
// from any thread.
class Acl {
public:
    // Unknown permission identifiers resolve to nothing rather than to a guess.
    explicit Acl(Capability const& capability);

    // Fails with "Command <name> not allowed by ACL" when the capability does not
    // allow `command` for `window` from `origin`.
    std::expected<void, Failure> check(std::string_view command, std::string_view window, CallerOrigin origin) const;

    std::set<std::string, std::less<>> const& allowedCommands() const { return m_allowed; }

private:
    bool appliesTo(std::string_view window, CallerOrigin origin) const;

    std::vector<std::string> m_windows;
    bool m_localOnly;
    std::set<std::string, std::less<>> m_allowed;
};

Failure notAllowedByAcl(std::string_view command);

}
