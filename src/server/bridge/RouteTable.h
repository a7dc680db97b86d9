#pragma once

#include "FixedReply.h"
#include "Handlers.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pexolin {

// What a route's code gets once dispatch chose it and the body was read.
struct RouteCall {
    // Decoded in place, then given back to the spare body buffers.
    std::string& body;
    // The whole request target, query included.
    std::string_view target;
    HandlerContext const& context;
    // The request's origin when it is an allowed one, echoed on the reply.
    std::optional<std::string> const& echoOrigin;
};

enum class ContentTypeRule {
    // The body is not looked at.
    Any,
    // Absent, or a media type of application/json (see isJsonContentType).
    Json,
};

// One row of the route table. `run` is one of the adapters in RouteTable.cpp,
// whose template arguments name the body's decoder, the handler and the reply's
// encoder. It never fails: a body that does not decode is refused with
// deserializeError, and the handler tells every other outcome in its reply.
struct Route {
    // The first path segment, compared exactly, without percent-decoding.
    std::string_view segment;
    std::string_view method;
    ContentTypeRule contentType;
    boost::asio::awaitable<FixedReply> (*run)(RouteCall call);
};

// The routes after the root, in the order they are tried.
std::span<Route const> routeTable();

}
