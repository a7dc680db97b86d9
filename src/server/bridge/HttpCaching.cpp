/*
 * Turns the header fields of a downloaded response into decisions about keeping, reusing and
 * revalidating it, without network access or a clock of its own: callers pass the times in.
 * storableResponse reduces a reply to the fields that matter, isFresh weighs its lifetime against
 * its age, and conditionalRequestHeaders prepares the question for a stale one. A 304 should pass
 * describes before updatedResponse merges it, because the merge does not check that the two belong
 * together. The parsing helpers return views into the headers they are given, so those headers
 * must outlive the results.
 */
#include "HttpCaching.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace pexolin {

namespace {

// Folds only ASCII letters, independent of the locale, so "ETag" matches "etag". Serves field
// names, directive names and the names listed in Vary.
bool sameName(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        auto const lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Every value of a field, the list fields split at their commas (outside
// quoted strings).
std::vector<std::string_view> listValues(HttpHeaders const& headers, std::string_view name)
{
    std::vector<std::string_view> values;
    for (auto const& header : headers) {
        if (!sameName(header.name, name))
            continue;
        std::string_view rest = header.value;
        bool quoted = false;
        std::size_t start = 0;
        // Runs one step past the end so that the last item is stored without a closing comma, even
        // if a quote is still open. The value private="a, b", max-age=60 gives two items, not
        // three; empty items, as in "a,,b", are dropped.
        for (std::size_t i = 0; i <= rest.size(); ++i) {
            if (i < rest.size() && rest[i] == '"' && (i == 0 || rest[i - 1] != '\\'))
                quoted = !quoted;
            if (i == rest.size() || (rest[i] == ',' && !quoted)) {
                if (auto item = trimmed(rest.substr(start, i - start)); !item.empty())
                    values.push_back(item);
                start = i + 1;
            }
        }
    }
    return values;
}

// Empty both when the field is absent and when it is repeated with differing values; identical
// repeats count as one. Callers thus treat a contradictory Expires or ETag exactly like a missing
// one.
std::optional<std::string_view> singleValue(HttpHeaders const& headers, std::string_view name)
{
    std::optional<std::string_view> found;
    for (auto const& header : headers) {
        if (!sameName(header.name, name))
            continue;
        // Two different values leave it unknown which one the server meant.
        if (found && *found != header.value)
            return std::nullopt;
        found = header.value;
    }
    return found;
}

// Both members are views into the header values, not copies. The argument is unset for a bare
// "no-store" but set and empty for "max-age=", which secondsOf then rejects.
struct Directive {
    std::string_view name;
    std::optional<std::string_view> argument;
};

std::vector<Directive> cacheDirectives(HttpHeaders const& headers)
{
    std::vector<Directive> directives;
    for (auto item : listValues(headers, "Cache-Control")) {
        Directive directive;
        if (auto equals = item.find('='); equals != std::string_view::npos) {
            directive.name = trimmed(item.substr(0, equals));
            auto argument = trimmed(item.substr(equals + 1));
            // The size test keeps a lone quote from counting as both the opening and the closing
            // one, which would make size() - 2 wrap around. With the quotes removed, max-age="60"
            // reads as 60.
            if (argument.size() >= 2 && argument.front() == '"' && argument.back() == '"')
                argument = argument.substr(1, argument.size() - 2);
            directive.argument = argument;
        } else {
            directive.name = item;
        }
        directives.push_back(directive);
    }
    return directives;
}

bool hasDirective(std::vector<Directive> const& directives, std::string_view name)
{
    return std::ranges::any_of(directives, [&](Directive const& d) { return sameName(d.name, name); });
}

std::optional<std::uint64_t> secondsOf(std::string_view text)
{
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Checked before the range error: from_chars moves past all the digits even when they
    // overflow, so a long number followed by other text is malformed, not huge. "60s", "-1" and an
    // empty text all end here.
    if (text.empty() || end != text.data() + text.size())
        return std::nullopt;
    // Larger than anyone means: as good as forever.
    if (error == std::errc::result_out_of_range)
        return std::uint64_t(1) << 31;
    if (error != std::errc())
        return std::nullopt;
    // The cap of 2147483648 seconds leaves room for sums in finer clock units: in nanoseconds it
    // is about 2.1e18, while a signed 64-bit count reaches about 9.2e18.
    return std::min<std::uint64_t>(value, std::uint64_t(1) << 31);
}

using Seconds = std::chrono::seconds;

// The freshness lifetime a private cache gives the response: max-age, else
// Expires − Date; zero (stale at once) when neither is there or either is
// malformed.
Seconds freshnessLifetime(StoredResponse const& stored)
{
    auto const directives = cacheDirectives(stored.headers);
    std::optional<std::uint64_t> maxAge;
    bool sawMaxAge = false;
    for (auto const& d : directives) {
        if (!sameName(d.name, "max-age"))
            continue;
        auto const value = d.argument ? secondsOf(*d.argument) : std::nullopt;
        // "max-age=60, max-age=60" is accepted, but "max-age=60, max-age=30" gives zero, as does a
        // max-age without a usable number. Expires is not consulted in these cases.
        if (!value || (sawMaxAge && maxAge != value))
            return Seconds(0);
        sawMaxAge = true;
        maxAge = value;
    }
    if (maxAge)
        return Seconds(static_cast<Seconds::rep>(*maxAge));
    auto const expiresText = singleValue(stored.headers, "Expires");
    if (!expiresText)
        return Seconds(0);
    auto const expires = parseHttpDate(*expiresText);
    if (!expires)
        return Seconds(0);
    auto const dateText = singleValue(stored.headers, "Date");
    auto const date = dateText ? parseHttpDate(*dateText) : std::nullopt;
    // Without a usable Date, the moment of receipt stands in for it. A Date of 08:00:00 with
    // Expires at 08:10:00 gives 600 seconds; an Expires before the Date is clamped to zero.
    return std::max(Seconds(0), std::chrono::duration_cast<Seconds>(*expires - date.value_or(stored.responseTime)));
}

// The age when received, corrected for the clock of the server and the time
// the reply took.
std::chrono::system_clock::duration initialAge(StoredResponse const& stored)
{
    auto const dateText = singleValue(stored.headers, "Date");
    auto const date = dateText ? parseHttpDate(*dateText) : std::nullopt;
    auto const apparentAge = std::max(std::chrono::system_clock::duration(0), stored.responseTime - date.value_or(stored.responseTime));
    auto const ageText = singleValue(stored.headers, "Age");
    auto const age = ageText ? secondsOf(*ageText) : std::nullopt;
    auto const responseDelay = std::max(std::chrono::system_clock::duration(0), stored.responseTime - stored.requestTime);
    auto const correctedAge = Seconds(static_cast<Seconds::rep>(age.value_or(0))) + responseDelay;
    // The larger estimate wins, so the response is never taken for younger than either suggests.
    // Requested at 12:00:03 and received at 12:00:05 with Date 12:00:00 and Age 10, it has an
    // apparent age of 5 seconds and a corrected age of 10 + 2, so 12 is returned.
    return std::max(apparentAge, correctedAge);
}

// Passes when there is no Vary at all, since all_of holds for an empty list; "Vary: *" fails
// because it is not the one accepted name.
bool keepable(HttpHeaders const& headers)
{
    if (hasDirective(cacheDirectives(headers), "no-store"))
        return false;
    // Every request for a picture is alike but for the encodings the client
    // takes, which it never changes: any other selecting field could pick a
    // response this cache cannot tell apart.
    return std::ranges::all_of(listValues(headers, "Vary"), [](std::string_view name) { return sameName(name, "Accept-Encoding"); });
}

// Only what decides reuse is kept: the body's own fields play no part.
constexpr std::array keptFields { "Cache-Control", "Expires", "Date", "Age", "ETag", "Last-Modified", "Vary" };

bool isKeptField(std::string_view name)
{
    return std::ranges::any_of(keptFields, [&](char const* kept) { return sameName(name, kept); });
}

}

std::optional<StoredResponse> storableResponse(FetchedResponse const& reply, HttpTime requestTime, HttpTime responseTime)
{
    if (reply.status != 200 || reply.redirected || !keepable(reply.headers))
        return std::nullopt;
    StoredResponse stored { {}, requestTime, responseTime };
    for (auto const& header : reply.headers)
        if (isKeptField(header.name))
            stored.headers.push_back(header);
    // A response that is neither fresh for any time nor able to be asked about later could never
    // be reused, so keeping it would gain nothing.
    bool const hasValidator = singleValue(stored.headers, "ETag") || singleValue(stored.headers, "Last-Modified");
    if (!hasValidator && freshnessLifetime(stored) == Seconds(0))
        return std::nullopt;
    return stored;
}

bool isFresh(StoredResponse const& stored, HttpTime now)
{
    // The argument is ignored, so no-cache limited to certain fields also forces a request.
    if (hasDirective(cacheDirectives(stored.headers), "no-cache"))
        return false;
    // Clamped so that a system clock set back does not make the response younger. With max-age=60
    // and an initial age of 12 seconds, it is fresh after 47 seconds here but stale after 48,
    // because the comparison is strict.
    auto const residentTime = std::max(std::chrono::system_clock::duration(0), now - stored.responseTime);
    return freshnessLifetime(stored) > initialAge(stored) + residentTime;
}

// Both validators are sent when both are known. The result is empty for a response that was kept
// for its freshness alone.
HttpHeaders conditionalRequestHeaders(StoredResponse const& stored)
{
    HttpHeaders headers;
    if (auto etag = singleValue(stored.headers, "ETag"))
        headers.push_back({ "If-None-Match", std::string(*etag) });
    if (auto lastModified = singleValue(stored.headers, "Last-Modified"))
        headers.push_back({ "If-Modified-Since", std::string(*lastModified) });
    return headers;
}

bool describes(HttpHeaders const& notModified, StoredResponse const& stored)
{
    // A kept ETag is the only proof that the 304 is about the kept bytes;
    // an ETag the kept response lacks names other bytes.
    if (auto keptEtag = singleValue(stored.headers, "ETag"))
        return singleValue(notModified, "ETag") == keptEtag;
    if (singleValue(notModified, "ETag"))
        return false;
    if (auto lastModified = singleValue(notModified, "Last-Modified"))
        return singleValue(stored.headers, "Last-Modified") == lastModified;
    return true;
}

std::optional<StoredResponse> updatedResponse(
    StoredResponse stored, HttpHeaders const& notModified, HttpTime requestTime, HttpTime responseTime)
{
    // Old fields must go before the new ones are added: two differing Date values would make
    // singleValue return nothing, and old Cache-Control directives would mix with the new. Fields
    // the 304 does not mention stay as they were.
    std::erase_if(stored.headers, [&](HttpHeader const& kept) {
        return std::ranges::any_of(notModified, [&](HttpHeader const& fresh) { return sameName(fresh.name, kept.name); });
    });
    for (auto const& header : notModified)
        if (isKeptField(header.name))
            stored.headers.push_back(header);
    stored.requestTime = requestTime;
    stored.responseTime = responseTime;
    // Judged on the merged fields, so a no-store or Vary that arrives with the 304 takes effect
    // here.
    if (!keepable(stored.headers))
        return std::nullopt;
    return stored;
}

std::optional<HttpTime> parseHttpDate(std::string_view text)
{
    // Split at spaces, commas, dashes and colons: the three forms then differ
    // only in the order and width of their parts.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs of separators yield no empty parts, so the double space in "Nov  6" does no harm. The
    // two forms ending in GMT give eight parts, the third gives seven; the weekday in parts[0] is
    // not checked.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ' || text[i] == ',' || text[i] == '-' || text[i] == ':') {
            if (i > start)
                parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // The whole part must be digits within the given width. A minus sign cannot get this far,
    // because dashes were already consumed as separators.
    auto const number = [](std::string_view digits, std::size_t minWidth, std::size_t maxWidth) -> std::optional<int> {
        int value = 0;
        if (digits.size() < minWidth || digits.size() > maxWidth)
            return std::nullopt;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error != std::errc() || end != digits.data() + digits.size())
            return std::nullopt;
        return value;
    };
    auto const month = [](std::string_view name) -> std::optional<unsigned> {
        static constexpr std::array<std::string_view, 12> names { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct",
            "Nov", "Dec" };
        for (unsigned i = 0; i < names.size(); ++i)
            if (name == names[i])
                return i + 1;
        return std::nullopt;
    };

    std::optional<int> day, year, hour, minute, second;
    std::optional<unsigned> monthNumber;
    if (parts.size() == 8 && parts[7] == "GMT") {
        // "Sun, 06 Nov 1994 08:49:37 GMT" or "Sunday, 06-Nov-94 08:49:37 GMT"
        day = number(parts[1], 2, 2);
        monthNumber = month(parts[2]);
        year = number(parts[3], 2, 4);
        if (year && parts[3].size() == 2)
            // A two-digit year more than 50 years ahead is in the past century.
            *year += *year < 70 ? 2000 : 1900;
        else if (parts[3].size() != 4)
            return std::nullopt;
        hour = number(parts[4], 2, 2);
        minute = number(parts[5], 2, 2);
        second = number(parts[6], 2, 2);
    } else if (parts.size() == 7) {
        // "Sun Nov  6 08:49:37 1994"
        monthNumber = month(parts[1]);
        day = number(parts[2], 1, 2);
        hour = number(parts[3], 2, 2);
        minute = number(parts[4], 2, 2);
        second = number(parts[5], 2, 2);
        year = number(parts[6], 4, 4);
    }
    // Second 60 is let through for leap seconds; the sum below carries it into the next minute, so
    // 23:59:60 becomes midnight of the following day.
    if (!day || !monthNumber || !year || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    std::chrono::year_month_day const date { std::chrono::year(*year), std::chrono::month(*monthNumber),
        std::chrono::day(static_cast<unsigned>(*day)) };
    // Catches days the month does not have, such as 31 Feb or day 00, which the width checks let
    // pass.
    if (!date.ok())
        return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) + Seconds(*second);
}

}
