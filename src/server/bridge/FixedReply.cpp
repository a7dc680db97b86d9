/*
 * Builds plain-text error replies that share one content type through refusal, and adds the origin
 * header to replies that dispatch has prepared.
 */
#include "FixedReply.h"

namespace pexolin {

namespace {

constexpr std::string_view plainText = "text/plain; charset=utf-8";

}

FixedReply refusal(unsigned status, std::string body)
{
    return { status, std::string(plainText), std::move(body), {} };
}

void echoAllowedOrigin(FixedReply& reply, std::optional<std::string> const& origin)
{
    // Without an origin the reply stays as it was, with no header added.
    if (origin)
        reply.headers.emplace_back("access-control-allow-origin", *origin);
}

FixedReply unsupportedMediaType()
{
    return refusal(415, "The request's content-type is not supported");
}

FixedReply deserializeError(std::string const& message)
{
    return refusal(400, "Request body deserialize error: " + message);
}

}
