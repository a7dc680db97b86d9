#include "HttpFetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace pexolin {

namespace {

void ensureCurlStarted()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    std::string body;
    std::size_t maxBytes {};
    bool headersDone { false };
    bool tooLarge { false };
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t const length = size * count;
    // The blank line ends a header block; after a redirect another one follows,
    // and the body starts anew.
    if (length <= 2 && (length == 0 || data[0] == '\r' || data[0] == '\n'))
        transfer->headersDone = true;
    else if (transfer->headersDone) {
        transfer->headersDone = false;
        transfer->body.clear();
    }
    return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t const length = size * count;
    if (length > transfer->maxBytes - transfer->body.size()) {
        transfer->tooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer->body.append(data, length);
    return length;
}

}

std::expected<std::string, FetchError> httpGet(std::string const& url, FetchLimits const& limits)
{
    ensureCurlStarted();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        return std::unexpected(FetchError { FetchError::Stage::Send, "cannot create an HTTP client" });

    Transfer transfer;
    transfer.maxBytes = limits.maxBytes;
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalTimeout.count()));
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    // Refuses an announced length beyond the bound before reading any of it.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));

    CURLcode result = curl_easy_perform(handle);
    if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(
            FetchError { FetchError::Stage::ReadBody, "the body is larger than " + std::to_string(limits.maxBytes) + " bytes" });
    if (result != CURLE_OK) {
        std::string detail = errorText[0] ? errorText : curl_easy_strerror(result);
        auto stage = transfer.headersDone ? FetchError::Stage::ReadBody : FetchError::Stage::Send;
        return std::unexpected(FetchError { stage, std::move(detail) });
    }
    return std::move(transfer.body);
}

}
