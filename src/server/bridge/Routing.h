#pragma once

#include "BridgeConfig.h"
#include "FixedReply.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pexolin {

// What the server knows of a request once its header has been read.
struct RequestHead {
    std::string_view method;
    // Absent for HTTP/1.0 clients that do not send one.
    std::optional<std::string_view> host;
    std::string_view target;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> contentType;
    std::optional<std::string_view> accessControlRequestMethod;
    std::optional<std::string_view> accessControlRequestHeaders;
    // Sent by browsers that ask before a public page may reach a private or
    // loopback address (the older private-network preflight).
    std::optional<std::string_view> accessControlRequestPrivateNetwork;
};

struct Route;

// The outcome of routing: either a fixed reply, or the route whose handler
// must run (its body still to be decoded; an entry of routeTable()), with the
// origin to echo.
struct Dispatch {
    std::optional<FixedReply> reply;
    Route const* route { nullptr };
    std::optional<std::string> echoOrigin;
};

// The Host values that name this bridge: its listening address (bracketed
// when IPv6) and "localhost", each with the port, e.g. "127.0.0.1:5173" and
// "localhost:5173". A page that reached the bridge under another name (a DNS
// name rebound to 127.0.0.1) sends that name, and its port, as its Host.
std::vector<std::string> bridgeHosts(std::string_view address, std::uint16_t port);

// Applies the Host check, the CORS policy and the route table, in that order.
// Hosts compare case-insensitively; a request without a Host passes. Pure: the
// body is decoded afterwards by the caller, so a route that needs one is
// returned rather than answered.
Dispatch dispatch(RequestHead const& head, std::vector<std::string> const& allowedOrigins, std::vector<std::string> const& allowedHosts);

// True when a content-type header value names application/json (parameters
// such as a charset are allowed). An absent header counts as JSON.
bool isJsonContentType(std::optional<std::string_view> value);

}
