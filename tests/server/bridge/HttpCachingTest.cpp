#include "HttpCaching.h"

#include <gtest/gtest.h>

using namespace pexolin;
using namespace std::chrono_literals;

namespace {

HttpTime at(int year, unsigned month, unsigned day, int hour, int minute, int second)
{
    return std::chrono::sys_days(std::chrono::year(year) / month / day) + std::chrono::hours(hour) + std::chrono::minutes(minute)
        + std::chrono::seconds(second);
}

TEST(HttpCaching, ParsesTheThreeDateForms)
{
    auto const expected = at(1994, 11, 6, 8, 49, 37);
    struct Case {
        char const* text;
        std::optional<HttpTime> time;
    };
    Case const cases[] = {
        { "Sun, 06 Nov 1994 08:49:37 GMT", expected },
        { "Sunday, 06-Nov-94 08:49:37 GMT", expected },
        { "Sun Nov  6 08:49:37 1994", expected },
        { "Thu, 01 Jan 1970 00:00:00 GMT", HttpTime {} },
        { "Mon, 29 Feb 2027 00:00:00 GMT", std::nullopt }, // no such day
        { "Sun, 06 Nov 1994 08:49:37 CET", std::nullopt },
        { "Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt },
        { "Sun, 06 Nvb 1994 08:49:37 GMT", std::nullopt },
        { "0", std::nullopt },
        { "-1", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parseHttpDate(c.text), c.time) << c.text;
}

// Received at noon: fresh until the lifetime is used up by the age the
// server reports, the server's clock and the time on the till.
TEST(HttpCaching, FreshnessIsLifetimeAgainstAge)
{
    auto const noon = at(2026, 12, 16, 12, 0, 0);
    struct Case {
        char const* name;
        HttpHeaders headers;
        HttpTime requestTime;
        std::chrono::seconds freshFor; // from noon; 0: stale at once
    };
    std::vector<Case> const cases = {
        { "max-age", { { "Cache-Control", "max-age=100" } }, noon, 100s },
        { "max-age quoted, mixed case", { { "cache-control", "Max-Age=\"100\"" } }, noon, 100s },
        { "max-age over Expires", { { "Cache-Control", "max-age=100" }, { "Expires", "Wed, 16 Dec 2026 13:00:00 GMT" } }, noon, 100s },
        { "Age uses some up", { { "Cache-Control", "max-age=100" }, { "Age", "30" } }, noon, 70s },
        { "the request's time counts", { { "Cache-Control", "max-age=100" }, { "Age", "30" } }, noon - 10s, 60s },
        { "the server's clock behind", { { "Cache-Control", "max-age=100" }, { "Date", "Wed, 16 Dec 2026 11:59:00 GMT" } }, noon, 40s },
        { "the server's clock ahead", { { "Cache-Control", "max-age=100" }, { "Date", "Wed, 16 Dec 2026 12:10:00 GMT" } }, noon, 100s },
        { "Expires − Date", { { "Date", "Wed, 16 Dec 2026 11:00:00 GMT" }, { "Expires", "Wed, 16 Dec 2026 11:02:00 GMT" } }, noon,
            0s }, // apparent age 3600 s beyond a lifetime of 120 s
        { "Expires − Date, same clock", { { "Date", "Wed, 16 Dec 2026 12:00:00 GMT" }, { "Expires", "Wed, 16 Dec 2026 12:02:00 GMT" } },
            noon, 120s },
        { "Expires without Date", { { "Expires", "Wed, 16 Dec 2026 12:02:00 GMT" } }, noon, 120s },
        { "two different max-ages", { { "Cache-Control", "max-age=100" }, { "Cache-Control", "max-age=200" } }, noon, 0s },
        { "negative max-age", { { "Cache-Control", "max-age=-1" } }, noon, 0s },
        { "no-cache", { { "Cache-Control", "max-age=100, no-cache" } }, noon, 0s },
        { "nothing", {}, noon, 0s },
        { "s-maxage is for shared caches", { { "Cache-Control", "s-maxage=100" } }, noon, 0s },
    };
    for (auto const& c : cases) {
        StoredResponse const stored { c.headers, c.requestTime, noon };
        if (c.freshFor > 0s) {
            EXPECT_TRUE(isFresh(stored, noon + c.freshFor - 1s)) << c.name;
        }
        EXPECT_FALSE(isFresh(stored, noon + c.freshFor)) << c.name;
    }
}

TEST(HttpCaching, KeepsOnlyReusableResponses)
{
    auto const reply = [](unsigned status, HttpHeaders headers, bool redirected = false) {
        return FetchedResponse { status, std::move(headers), "body", redirected };
    };
    auto const noon = at(2026, 12, 16, 12, 0, 0);
    struct Case {
        char const* name;
        FetchedResponse reply;
        bool kept;
    };
    std::vector<Case> const cases = {
        { "fresh 200", reply(200, { { "Cache-Control", "max-age=60" } }), true },
        { "validator alone", reply(200, { { "ETag", "W/\"x\"" } }), true },
        { "neither", reply(200, { { "Content-Type", "image/png" } }), false },
        { "not 200", reply(206, { { "Cache-Control", "max-age=60" } }), false },
        { "after a redirect", reply(200, { { "Cache-Control", "max-age=60" } }, true), false },
        { "no-store among others", reply(200, { { "Cache-Control", "public, NO-STORE" }, { "ETag", "\"x\"" } }), false },
        { "no-store in a second field", reply(200, { { "Cache-Control", "max-age=60" }, { "Cache-Control", "no-store" } }), false },
        { "quoted comma", reply(200, { { "Cache-Control", "no-cache=\"a, no-store\", max-age=60" } }), true },
        { "Vary on encodings", reply(200, { { "Vary", "Accept-Encoding" }, { "ETag", "\"x\"" } }), true },
        { "Vary on more", reply(200, { { "Vary", "Accept-Encoding" }, { "Vary", "Cookie" }, { "ETag", "\"x\"" } }), false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(storableResponse(c.reply, noon, noon).has_value(), c.kept) << c.name;

    // Only the fields that decide reuse are kept.
    auto stored = storableResponse(
        reply(200, { { "Content-Type", "image/png" }, { "ETag", "\"x\"" }, { "Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT" } }), noon,
        noon);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->headers.size(), 2u);
    auto conditions = conditionalRequestHeaders(*stored);
    ASSERT_EQ(conditions.size(), 2u);
    EXPECT_EQ(conditions[0].name, "If-None-Match");
    EXPECT_EQ(conditions[0].value, "\"x\"");
    EXPECT_EQ(conditions[1].name, "If-Modified-Since");
    EXPECT_EQ(conditions[1].value, "Tue, 15 Dec 2026 10:00:00 GMT");
}

TEST(HttpCaching, NotModifiedRepliesUpdateTheKeptResponse)
{
    auto const noon = at(2026, 12, 16, 12, 0, 0);
    StoredResponse const stored { { { "ETag", "\"x\"" }, { "Cache-Control", "no-cache" } }, noon, noon };
    EXPECT_TRUE(describes({ { "ETag", "\"x\"" } }, stored));
    // Without the kept ETag a 304 may be about any bytes.
    EXPECT_FALSE(describes({}, stored));
    EXPECT_FALSE(describes({ { "Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT" } }, stored));
    EXPECT_FALSE(describes({ { "ETag", "\"y\"" } }, stored));
    // Kept without an ETag: its Last-Modified, or no validator at all.
    StoredResponse const dated { { { "Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT" } }, noon, noon };
    EXPECT_TRUE(describes({}, dated));
    EXPECT_TRUE(describes({ { "Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT" } }, dated));
    EXPECT_FALSE(describes({ { "Last-Modified", "Wed, 16 Dec 2026 10:00:00 GMT" } }, dated));
    EXPECT_FALSE(describes({ { "ETag", "\"x\"" } }, dated));

    auto updated = updatedResponse(stored, { { "Cache-Control", "max-age=60" }, { "Server", "x" } }, noon + 1h, noon + 1h);
    ASSERT_TRUE(updated);
    EXPECT_TRUE(isFresh(*updated, noon + 1h + 59s));
    EXPECT_FALSE(isFresh(*updated, noon + 1h + 60s));
    EXPECT_EQ(conditionalRequestHeaders(*updated).size(), 1u);
    EXPECT_FALSE(updatedResponse(stored, { { "Cache-Control", "no-store" } }, noon, noon));
    EXPECT_FALSE(updatedResponse(stored, { { "Vary", "User-Agent" } }, noon, noon));
}

}
