/*
 * Picks and creates a per-user cache directory for the browser's profile, and tells from a
 * profile's lock link whether a live process on this host holds it.
 */
#include "BrowserProfile.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace pexolin {

namespace {

std::expected<void, Failure> makeDirectories(std::string const& path)
{
    // Searching from 1 skips the root slash: "/a/b" makes "/a", then "/a/b" once find returns npos
    // and substr takes the whole path.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        auto const prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(Failure("cannot create " + prefix + ": " + std::strerror(errno)));
        if (slash == std::string::npos)
            return {};
    }
}

}

std::expected<std::string, Failure> browserProfileDirectory()
{
    std::string base;
    // A relative or empty value counts as unset, so HOME is tried next.
    if (char const* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/')
        base = cache;
    else if (char const* home = std::getenv("HOME"); home && home[0] == '/')
        base = std::string(home) + "/.cache";
    else
        return std::unexpected(Failure("no place for the browser's profile: neither XDG_CACHE_HOME nor HOME is set"));
    auto const profile = base + "/pexolin-admin/browser-profile";
    if (auto made = makeDirectories(profile); !made)
        return std::unexpected(made.error());
    return profile;
}

// Chromium's lock is a symbolic link SingletonLock whose target names the
// host and the process holding it ("HOST-PID"); it stays behind when a
// browser is killed, so only a live process on this host counts.
bool profileInUse(std::string const& profile)
{
    char target[PATH_MAX];
    auto const length = ::readlink((profile + "/SingletonLock").c_str(), target, sizeof target - 1);
    if (length <= 0)
        return false;
    std::string_view const text(target, static_cast<std::size_t>(length));
    // The host may itself contain dashes: "my-host-42" splits into "my-host" and 42.
    auto const dash = text.rfind('-');
    if (dash == std::string_view::npos)
        return false;
    // Zero filling and the spare last byte keep the name terminated even when it is cut short.
    char host[256] {};
    if (::gethostname(host, sizeof host - 1) != 0 || text.substr(0, dash) != host)
        return false;
    int pid = 0;
    auto const digits = text.substr(dash + 1);
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // Zero and negative numbers would make kill() address process groups.
    if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0)
        return false;
    // Signal 0 only tests for existence; EPERM means the process exists but may not be signalled
    // by this user.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}
