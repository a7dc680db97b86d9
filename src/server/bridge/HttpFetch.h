#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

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

struct HttpHeader {
    std::string name;
    std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// The last response of a GET (after any redirects).
struct FetchedResponse {
    unsigned status { 0 };
    HttpHeaders headers; // in the order received, names as the server spelled them, values trimmed
    std::string body;
    bool redirected { false }; // the reply came from another address than the one asked for
};

// GET of one absolute http or https address with the system's proxy settings
// and certificate store, following redirects (at most 10), with
// `requestHeaders` added to every request. Any status is a reply; the body of
// any reply is returned whole. A body larger than limits.maxBytes (announced
// or received) fails at the ReadBody stage. Connections to a server are kept
// open for a while and reused by later calls. Blocking; thread-safe.
std::expected<FetchedResponse, FetchError> httpGet(
    std::string const& url, FetchLimits const& limits = {}, HttpHeaders const& requestHeaders = {});

// Closes the connections kept open for later downloads and ends the thread
// that closes idle ones, waiting for it; a later httpGet opens them again.
// Called when the bridge stops, once no download runs, so that nothing of the
// HTTP client is torn down while the process exits.
void closeKeptConnections();

}
