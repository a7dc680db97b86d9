// Downloads with WinHTTP, the system's HTTP client: its proxy settings and
// certificate store, the same bounds as the libcurl build (connection and
// total time-outs, the size bound, at most 10 redirects between http and
// https addresses). One session serves the whole process, so WinHTTP keeps
// connections to an image server open between downloads
// and closes them itself once they have been idle for a while.
#include "HttpFetch.h"

#include "WindowsText.h"

#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace pexolin {

namespace {

// Deleter for WinHTTP handles. unique_ptr calls it only for a non-null handle, so a failed open
// needs no special case.
struct InternetCloser {
    void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

// Common failures get fixed English texts. Any other code is looked up in winhttp.dll's message
// table and then the system's, and a code without a text there is reported by its number.
std::string errorText(DWORD code)
{
    switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
        return "the operation timed out";
    case ERROR_WINHTTP_CANNOT_CONNECT:
        return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
        return "the connection was reset";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return "could not resolve the host name";
    case ERROR_WINHTTP_REDIRECT_FAILED:
        return "the redirect failed";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL:
        return "the address is not an http or https URL";
    case ERROR_WINHTTP_SECURE_FAILURE:
        return "the TLS connection could not be established";
    default:
        break;
    }
    // WinHTTP's own codes have their texts in winhttp.dll, not the system table.
    wchar_t* buffer = nullptr;
    // ALLOCATE_BUFFER makes the function allocate the text itself and store its address in
    // `buffer`, hence the cast of a pointer to a pointer. IGNORE_INSERTS leaves placeholders such
    // as %1 as they are, since no arguments are passed for them.
    DWORD const length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // The conversion has to come before LocalFree, because the view points into that buffer.
    std::string text = length ? toUtf8(std::wstring_view(buffer, length)) : std::string();
    if (buffer)
        LocalFree(buffer);
    // System messages usually end in a full stop and a line break. Without them the text can stand
    // inside a longer message: "Access is denied.\r\n" becomes "Access is denied".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text.empty() ? "WinHTTP error " + std::to_string(code) : text;
}

// Takes the code by value, read by the caller straight after the failing call: the system calls
// inside errorText may replace the thread's last error.
std::unexpected<FetchError> failed(FetchError::Stage stage, DWORD code)
{
    return std::unexpected(FetchError { stage, errorText(code) });
}

// The lower bound is 1 because WinHTTP takes a time-out of 0 as "wait for ever". The upper bound
// keeps the cast in range: 30 days are 2,592,000,000 ms and become 2,147,483,647.
int millisecondsFor(std::chrono::milliseconds duration)
{
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(duration.count(), 1, INT_MAX));
}

// The process's session, made on first use (and again after a failure).
// Never closed: downloads may still run on pool threads while the process
// exits.
std::expected<HINTERNET, DWORD> sharedSession()
{
    // Held while the session is opened, so two first downloads at the same time cannot each create
    // one.
    static std::mutex mutex;
    static HINTERNET session = nullptr;
    std::lock_guard lock(mutex);
    if (session)
        return session;
    // The system's proxy settings (automatic detection and script included);
    // older systems fall back to the configured proxy alone.
    session = WinHttpOpen(L"pexolin-bridge", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session)
        session = WinHttpOpen(L"pexolin-bridge", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session)
        return std::unexpected(GetLastError());
    return session;
}

// Returns a view into the caller's text, which must outlive the result.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The final response's fields, from its raw header block (status line first).
HttpHeaders responseHeaders(HINTERNET request)
{
    // Asked without a buffer, the query is expected to fail and to store the needed size in bytes.
    // Any other outcome means there are no headers to read, and the result is empty.
    DWORD size = 0;
    WinHttpQueryHeaders(
        request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0)
        return {};
    // Sizes are in bytes, the string counts characters. A block of 100 characters reports 202
    // bytes with its terminator, so 102 characters are allocated; the second call then sets size
    // to 200, and the resize below leaves exactly 100.
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(
            request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return {};
    raw.resize(size / sizeof(wchar_t));
    std::string const block = toUtf8(raw);
    HttpHeaders headers;
    // `start` is the offset of the line break in front of the next line, so this first search
    // already skips the status line.
    std::size_t start = block.find("\r\n");
    while (start != std::string::npos && start + 2 < block.size()) {
        std::size_t const end = block.find("\r\n", start + 2);
        // With "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", start is 15 and end is 21, which gives the four
        // characters "A: b". The next round yields an empty line, which adds nothing, and then the
        // loop ends.
        std::string_view line(block.data() + start + 2, (end == std::string::npos ? block.size() : end) - start - 2);
        // A line that begins with a blank continues the previous field and is joined to it with
        // one space. It needs a previous field, hence the check that `headers` is not empty.
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
            headers.back().value += ' ';
            headers.back().value += trimmed(line);
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            // Splits at the first colon only, so a value that is itself an address keeps its
            // colons. A repeated field name gets an entry of its own, in the order received.
            headers.push_back({ std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))) });
        }
        start = end;
    }
    return headers;
}

}

// Runs one blocking GET. Failures up to the arrival of the response headers are reported as
// Stage::Send, later ones as Stage::ReadBody. An HTTP error status is not a failure here: the
// reply carries it together with its headers and body.
std::expected<FetchedResponse, FetchError> httpGet(std::string const& url, FetchLimits const& limits, HttpHeaders const& requestHeaders)
{
    using Stage = FetchError::Stage;
    // The steady clock keeps the deadline in place when the system time is changed.
    auto const deadline = std::chrono::steady_clock::now() + limits.totalTimeout;
    auto const left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()); };

    std::wstring const wideUrl = toWide(url);
    URL_COMPONENTS parts {};
    parts.dwStructSize = sizeof parts;
    // A length of -1 asks WinHttpCrackUrl to point into `wideUrl` instead of copying. The pieces
    // are not terminated, so they are copied by length below.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wideUrl.c_str(), static_cast<DWORD>(wideUrl.size()), 0, &parts))
        return failed(Stage::Send, GetLastError());
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
        return failed(Stage::Send, ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    std::wstring const host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The extra part holds the query with its question mark: "/a.png" and "?v=2" are joined again
    // to "/a.png?v=2".
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty())
        path = L"/";

    auto const session = sharedSession();
    if (!session)
        return failed(Stage::Send, session.error());
    int const total = millisecondsFor(limits.totalTimeout);
    // Connecting may not outlast the whole download: 30 s to connect with 10 s in total gives 10
    // s.
    int const connect = std::min(millisecondsFor(limits.connectTimeout), total);

    // Nothing is sent yet; this only records host and port. `request` is declared after
    // `connection` and is therefore closed before it.
    InternetHandle connection(WinHttpConnect(*session, host.c_str(), parts.nPort, 0));
    if (!connection)
        return failed(Stage::Send, GetLastError());
    InternetHandle request(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!request)
        return failed(Stage::Send, GetLastError());
    // Per request: the session is shared by downloads with other limits.
    if (!WinHttpSetTimeouts(request.get(), connect, connect, total, total))
        return failed(Stage::Send, GetLastError());
    // Redirects between http and https in either direction, at most 10.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
    // WinHTTP's default policy refuses a redirect from https to http, so it has to be widened.
    WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD redirects = 10;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);

    std::wstring extraHeaders;
    for (auto const& header : requestHeaders)
        extraHeaders += toWide(header.name + ": " + header.value + "\r\n");
    if (!WinHttpSendRequest(request.get(), extraHeaders.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extraHeaders.c_str(),
            static_cast<DWORD>(extraHeaders.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
        return failed(Stage::Send, GetLastError());
    // Redirects are followed inside this call, so what is queried below belongs to the last
    // response.
    if (!WinHttpReceiveResponse(request.get(), nullptr))
        return failed(Stage::Send, GetLastError());

    FetchedResponse reply;
    DWORD status = 0;
    DWORD statusSize = sizeof status;
    if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &status,
            &statusSize, WINHTTP_NO_HEADER_INDEX))
        reply.status = status;
    reply.headers = responseHeaders(request.get());
    DWORD finalUrlSize = 0;
    WinHttpQueryOption(request.get(), WINHTTP_OPTION_URL, nullptr, &finalUrlSize);
    if (finalUrlSize > 0) {
        std::wstring finalUrl(finalUrlSize / sizeof(wchar_t) + 1, L'\0');
        if (WinHttpQueryOption(request.get(), WINHTTP_OPTION_URL, finalUrl.data(), &finalUrlSize)) {
            finalUrl.resize(finalUrlSize / sizeof(wchar_t));
            // A terminator left in the string would make it differ from `wideUrl` and report a
            // redirect that never happened.
            while (!finalUrl.empty() && finalUrl.back() == L'\0')
                finalUrl.pop_back();
            reply.redirected = finalUrl != wideUrl;
        }
    }

    std::string const tooLarge = "the body is larger than " + std::to_string(limits.maxBytes) + " bytes";
    // Refuses an announced length beyond the bound before reading any of it.
    wchar_t announced[32] = {};
    // Size in bytes, not characters. A response without Content-Length makes the query fail, and
    // then the read loop alone enforces the bound.
    DWORD announcedSize = sizeof announced;
    if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, announced, &announcedSize,
            WINHTTP_NO_HEADER_INDEX)) {
        if (std::wcstoull(announced, nullptr, 10) > limits.maxBytes)
            return std::unexpected(FetchError { Stage::ReadBody, tooLarge });
    }

    std::string& body = reply.body;
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        // Each read may wait only for what is left of the total, so a server that sends a few
        // bytes at a time cannot start the time-out afresh. With 7 s of 10 s gone, the next read
        // gets 3000 ms.
        auto const remaining = left();
        if (remaining.count() <= 0)
            return failed(Stage::ReadBody, ERROR_WINHTTP_TIMEOUT);
        int const receive = millisecondsFor(remaining);
        WinHttpSetTimeouts(request.get(), connect, connect, receive, receive);
        DWORD read = 0;
        if (!WinHttpReadData(request.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &read))
            return failed(Stage::ReadBody, GetLastError());
        if (read == 0)
            break;
        // `body` never exceeds maxBytes, so the subtraction cannot wrap around. With a bound of
        // 100,000 and 65,536 bytes held, 34,464 more are accepted and 34,465 are refused.
        if (read > limits.maxBytes - body.size())
            return std::unexpected(FetchError { Stage::ReadBody, tooLarge });
        body.append(chunk.data(), read);
    }
    return reply;
}

void closeKeptConnections()
{
    // WinHTTP closes idle connections itself and has no thread of ours to
    // end; the session stays for downloads of a bridge started again.
}

}
