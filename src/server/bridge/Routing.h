#pragma once

#include "BridgeConfig.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pexolin {

// What the server knows of a request once its header has been read.
struct RequestHead {
    std::string_view method;
    std::string_view target;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> contentType;
    std::optional<std::string_view> accessControlRequestMethod;
    std::optional<std::string_view> accessControlRequestHeaders;
};

enum class Route {
    Root,
    Print,
    UsbPrinters,
    OpenDrawer,
    PrinterStatus,
};

// A reply that is complete without running a handler: a refusal, a preflight
// answer or the root text.
struct FixedReply {
    unsigned status { 200 };
    std::optional<std::string> contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The outcome of routing: either a fixed reply, or the route whose handler
// must run (its body still to be decoded), with the origin to echo.
struct Dispatch {
    std::optional<FixedReply> reply;
    Route route { Route::Root };
    std::optional<std::string> echoOrigin;
};

// Applies the CORS policy and the route table, in that order. Pure: the
// body is decoded afterwards by the caller, so a route that needs one is
// returned rather than answered.
Dispatch dispatch(RequestHead const& head, std::vector<std::string> const& allowedOrigins);

// True when a content-type header value names application/json (parameters
// such as a charset are allowed). An absent header counts as JSON.
bool isJsonContentType(std::optional<std::string_view> value);

FixedReply unsupportedMediaType();
FixedReply deserializeError(std::string const& message);

}
