/*
 * Decides the fate of a request from its head alone, before the body is decoded. Control runs
 * straight through dispatch, which returns at the first check that settles the matter, so a
 * refusal for a wrong Host hides a wrong origin, and that one hides a wrong path. The helpers
 * above it parse header values as views into the caller's text and copy nothing. Replies are built
 * here in full, while a matched route is handed back as a pointer into the route table for the
 * caller to run.
 */
#include "Routing.h"

#include "RouteTable.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>

namespace pexolin {

namespace {

FixedReply corsRefusal(std::string_view reason)
{
    return refusal(403, "CORS request forbidden: " + std::string(reason));
}

FixedReply hostRefusal(std::vector<std::string> const& allowedHosts)
{
    std::string names;
    for (auto const& host : allowedHosts)
        names += (names.empty() ? "" : " or ") + host;
    return refusal(403, "Host not allowed: requests must be addressed to " + names);
}

std::string_view trimBlanks(std::string_view text)
{
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Header values must be visible ASCII (blanks and tabs allowed) to be read as text.
bool isVisibleText(std::string_view value)
{
    return std::ranges::all_of(value, [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u < 0x7F);
    });
}

// Each item between commas must be content-type, in any case. "Content-Type, content-type" passes,
// while an empty value or a trailing comma fails, because an empty item is not a match.
bool requestHeadersAllowed(std::string_view value)
{
    if (!isVisibleText(value))
        return false;
    while (true) {
        auto comma = value.find(',');
        if (!boost::beast::iequals(trimBlanks(value.substr(0, comma)), "content-type"))
            return false;
        if (comma == std::string_view::npos)
            return true;
        value.remove_prefix(comma + 1);
    }
}

bool isTokenChar(char c)
{
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F)
        return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// The emptiness test is needed because all_of is true for no characters; without it "application/"
// would have a valid subtype.
bool isToken(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, isTokenChar);
}

}

bool isJsonContentType(std::optional<std::string_view> value)
{
    if (!value)
        return true;
    // media-type = type "/" subtype *( OWS ";" OWS parameter ); only type and
    // subtype decide, but the whole value must parse.
    std::string_view text = trimBlanks(*value);
    auto semicolon = text.find(';');
    std::string_view essence = trimBlanks(text.substr(0, semicolon));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos)
        return false;
    std::string_view type = essence.substr(0, slash);
    std::string_view subtype = essence.substr(slash + 1);
    // A second slash is caught here: "application/json/x" leaves "json/x" as subtype, and a slash
    // is no token character.
    if (!isToken(type) || !isToken(subtype))
        return false;
    // The position of the semicolon counts from the start of what is left of text, so it is
    // searched anew after each cut. For "application/json; charset=utf-8" the single pass checks
    // "charset=utf-8", finds no further semicolon and ends.
    while (semicolon != std::string_view::npos) {
        text.remove_prefix(semicolon + 1);
        semicolon = text.find(';');
        std::string_view parameter = trimBlanks(text.substr(0, semicolon));
        // Lets "application/json;" through. The next semicolon has already been looked up, so
        // continuing cannot loop on the same one.
        if (parameter.empty())
            continue;
        auto equals = parameter.find('=');
        if (equals == std::string_view::npos || !isToken(parameter.substr(0, equals)))
            return false;
        std::string_view parameterValue = parameter.substr(equals + 1);
        // The length test keeps a lone quote from counting as both the opening and the closing
        // one.
        bool const quoted = parameterValue.size() >= 2 && parameterValue.front() == '"' && parameterValue.back() == '"';
        if (!quoted && !isToken(parameterValue))
            return false;
    }
    return boost::beast::iequals(type, "application") && boost::beast::iequals(subtype, "json");
}

std::vector<std::string> bridgeHosts(std::string_view address, std::uint16_t port)
{
    auto const suffix = ":" + std::to_string(port);
    // Only an IPv6 address contains a colon, given that the address comes without a port: "::1"
    // with port 5173 becomes "[::1]:5173".
    bool const ipv6 = address.find(':') != std::string_view::npos;
    std::string named = ipv6 ? "[" + std::string(address) + "]" : std::string(address);
    return { named + suffix, "localhost" + suffix };
}

Dispatch dispatch(RequestHead const& head, std::vector<std::string> const& allowedOrigins, std::vector<std::string> const& allowedHosts)
{
    // Every return below leaves exactly one of reply and route set.
    Dispatch result;

    // Before anything else, preflights included: a page whose name was rebound
    // to 127.0.0.1 is same-origin to its browser and sends no Origin on a GET,
    // but its Host still carries the page's own name.
    if (head.host) {
        // The port is part of the comparison: with "localhost:5173" allowed, a bare "localhost" is
        // refused.
        bool const allowed = std::ranges::any_of(
            allowedHosts, [&](std::string const& host) { return boost::beast::iequals(*head.host, host); });
        if (!allowed) {
            result.reply = hostRefusal(allowedHosts);
            return result;
        }
    }

    if (head.origin) {
        // Unlike hosts, origins must match byte for byte, case included.
        bool const allowed = std::ranges::find(allowedOrigins, *head.origin) != allowedOrigins.end();
        if (!allowed) {
            result.reply = corsRefusal("origin not allowed");
            return result;
        }
        // An OPTIONS request without an Origin never gets here; it goes on to the routes like any
        // other method.
        if (head.method == "OPTIONS") {
            auto const& method = head.accessControlRequestMethod;
            if (!method || (*method != "GET" && *method != "POST")) {
                result.reply = corsRefusal("request-method not allowed");
                return result;
            }
            if (head.accessControlRequestHeaders && !requestHeadersAllowed(*head.accessControlRequestHeaders)) {
                result.reply = corsRefusal("header not allowed");
                return result;
            }
            // A valid preflight is answered for every path without trying the routes.
            result.reply = FixedReply { 200, std::nullopt, {},
                {
                    { "access-control-allow-headers", "content-type" },
                    { "access-control-allow-methods", "GET, POST" },
                } };
            // The origin is passed directly because result.echoOrigin is not set until after the
            // preflight branch.
            echoAllowedOrigin(*result.reply, std::string(*head.origin));
            // Browsers that still send the private-network preflight block the
            // public administration page's calls to loopback unless the answer
            // says yes; only origins already allowed above get it.
            auto const& privateNetwork = head.accessControlRequestPrivateNetwork;
            if (privateNetwork && boost::beast::iequals(trimBlanks(*privateNetwork), "true"))
                result.reply->headers.emplace_back("access-control-allow-private-network", "true");
            return result;
        }
        // Copied because the head holds only views, while the result may be kept longer than the
        // text behind them.
        result.echoOrigin = std::string(*head.origin);
    }

    // Routes see the path only: no query, no percent-decoding.
    std::string_view path = head.target.substr(0, head.target.find('?'));
    // Only one slash is dropped: "//print" leaves an empty segment, which matches no route and
    // ends in the 404.
    if (path.starts_with('/'))
        path.remove_prefix(1);
    if (path.empty()) {
        result.reply = FixedReply { 200, "text/html; charset=utf-8", "server is running!", {} };
        echoAllowedOrigin(*result.reply, result.echoOrigin);
        return result;
    }

    // Whatever follows the first segment is ignored, so "/print/extra" reaches the same route as
    // "/print".
    std::string_view segment = path.substr(0, path.find('/'));
    // The segments differ, so the first route whose path matches decides.
    for (auto const& route : routeTable()) {
        if (segment != route.segment)
            continue;
        // The method is judged before the content type, so a GET to "print" gets 405 whatever its
        // content type.
        if (head.method != route.method) {
            result.reply = refusal(405, "HTTP method not allowed");
            return result;
        }
        if (route.contentType == ContentTypeRule::Json && !isJsonContentType(head.contentType)) {
            result.reply = unsupportedMediaType();
            return result;
        }
        // The loop variable must stay a reference: the pointer then aims at the table's own entry,
        // not at a copy that dies with the loop.
        result.route = &route;
        return result;
    }

    result.reply = FixedReply { 404, std::nullopt, {}, {} };
    return result;
}

}
