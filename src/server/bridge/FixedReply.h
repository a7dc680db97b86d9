#pragma once

// Replies that need no handler, and the helpers both the dispatcher
// (Routing) and the route table build them with. Below both: neither
// includes the other for them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pexolin {

// A reply that is complete without running a handler: a refusal, a preflight
// answer or the root text.
struct FixedReply {
    unsigned status { 200 };
    std::optional<std::string> contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// A plain-text refusal with `status` and `body`.
FixedReply refusal(unsigned status, std::string body);

// Adds access-control-allow-origin with the request's origin, kept by dispatch
// only when it is an allowed one, to a reply that is not a refusal.
void echoAllowedOrigin(FixedReply& reply, std::optional<std::string> const& origin);

FixedReply unsupportedMediaType();
FixedReply deserializeError(std::string const& message);

}
