/*
 * Settles one request that the browser holds back: it is answered from the page's assets, aborted
 * or let through, tested in that order. Each way out posts exactly one command with the request's
 * id, and the command's JSON is put together as text.
 */
#include "PageRequests.h"

#include <cstdint>
#include <span>

namespace pexolin {

namespace {

std::string base64Encode(std::span<std::uint8_t const> bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for every three bytes begun: 4 bytes give 6 / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (auto const rest = bytes.size() - i; rest > 0) {
        // One byte left over gives two characters and `==`, two give three and `=`. For the single
        // byte 0x4D, the indexes are 19 and 16, hence `TQ==`.
        std::uint32_t n = bytes[i] << 16;
        if (rest == 2)
            n |= bytes[i + 1] << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}

void answerPausedRequest(BrowserSession& session, rapidjson::Value const& params, std::string const& pageOrigin,
    std::function<AssetReply(std::string_view url, FrameKind frame)> const& assetFor)
{
    auto const requestId = jsonQuote(stringMember(params, "requestId"));
    auto const* request = objectMember(params, "request");
    auto const url = request ? stringMember(*request, "url") : std::string_view {};
    bool const mainFrame = stringMember(params, "frameId") == session.mainFrameId();

    // The slash matters: without it, an origin ending in `host` would also match a URL that goes
    // on as `host2/x`.
    if (url.starts_with(pageOrigin + "/") || url == pageOrigin) {
        auto const reply = assetFor(url, mainFrame ? FrameKind::Main : FrameKind::Other);
        // The base64 body needs no jsonQuote(), as its alphabet holds nothing that JSON escapes.
        session.postToPage("Fetch.fulfillRequest",
            R"({"requestId":)" + requestId + R"(,"responseCode":)" + std::to_string(reply.status)
                + R"(,"responseHeaders":[{"name":"Content-Type","value":)" + jsonQuote(reply.mimeType)
                + R"(},{"name":"Cache-Control","value":"no-store"}],"body":")" + base64Encode(reply.bytes) + "\"}");
        return;
    }
    // The top frame shows the page and nothing else; frames inside it are the
    // administration application's business. An aborted navigation leaves the
    // page as it was, without an error page.
    if (stringMember(params, "resourceType") == "Document" && mainFrame) {
        session.postToPage("Fetch.failRequest", R"({"requestId":)" + requestId + R"(,"errorReason":"Aborted"})");
        return;
    }
    session.postToPage("Fetch.continueRequest", R"({"requestId":)" + requestId + "}");
}

}
