#pragma once

#include "HttpFetch.h"

#include <chrono>
#include <optional>
#include <string_view>

namespace pexolin {

// The rules of a private HTTP cache that keeps one response per address and
// never serves a stale one: what may be kept, when a kept response may be
// reused without asking the server, and how to ask whether it changed. There
// is no heuristic freshness: a response without max-age or Expires is asked
// about every time.
using HttpTime = std::chrono::system_clock::time_point;

// What is kept of a response: the fields that decide reuse, and when it was
// asked for and received (for the age arithmetic).
struct StoredResponse {
    HttpHeaders headers;
    HttpTime requestTime;
    HttpTime responseTime;
};

// The response to a GET that had no conditions, if it may be kept: a 200 from
// the address asked for, without no-store, varying on nothing but
// Accept-Encoding, and either fresh for a while or with a validator to ask
// with later.
std::optional<StoredResponse> storableResponse(FetchedResponse const& reply, HttpTime requestTime, HttpTime responseTime);

// True while the response may be reused without a request: its freshness
// lifetime (max-age, else Expires − Date) exceeds its current age, and it
// does not say no-cache.
bool isFresh(StoredResponse const& stored, HttpTime now);

// The fields of a conditional GET for a kept response: If-None-Match with its
// ETag, If-Modified-Since with its Last-Modified.
HttpHeaders conditionalRequestHeaders(StoredResponse const& stored);

// True when a 304 describes the kept response: it repeats the kept ETag when
// there is one; otherwise its ETag (or, without one, its Last-Modified) is the
// kept one's, or it names no validator at all.
bool describes(HttpHeaders const& notModified, StoredResponse const& stored);

// The kept response after a 304: the 304's fields replace the kept ones of the
// same name, and its times become the response's. Empty when the updated
// response may no longer be kept (no-store, a new Vary).
std::optional<StoredResponse> updatedResponse(
    StoredResponse stored, HttpHeaders const& notModified, HttpTime requestTime, HttpTime responseTime);

// An HTTP-date in any of its three forms: "Sun, 06 Nov 1994 08:49:37 GMT",
// the obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
std::optional<HttpTime> parseHttpDate(std::string_view text);

}
