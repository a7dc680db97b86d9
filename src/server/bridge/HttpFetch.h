#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

namespace pexolin {

struct FetchError {
    enum class Stage {
        Send,     // no response: bad address, connection, TLS, redirects, time-out before the reply
        ReadBody, // the reply started but its body could not be read whole
    };
    Stage stage;
    std::string detail; // the HTTP client's own text, kept for diagnosis only
};

struct FetchLimits {
    // The remote image server is outside the till's control; without bounds a
    // server that never answers would hold a print request forever.
    std::chrono::milliseconds connectTimeout { std::chrono::seconds(10) };
    std::chrono::milliseconds totalTimeout { std::chrono::seconds(120) };
    // As large as a request body may be: a picture sent inline could be no
    // larger, and a server that streams without end must not fill the memory.
    std::size_t maxBytes { 64 * 1024 * 1024 };
};

// GET of one absolute http or https address with the system's proxy settings
// and certificate store, following redirects (at most 10). The status is not
// looked at: the body of any reply is returned whole. A body larger than
// limits.maxBytes (announced or received) fails at the ReadBody stage. Blocking.
std::expected<std::string, FetchError> httpGet(std::string const& url, FetchLimits const& limits = {});

}
