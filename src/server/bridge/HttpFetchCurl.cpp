#include "HttpFetch.h"

#include <curl/curl.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

namespace pexolin {

namespace {

void ensureCurlStarted()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

struct HeaderListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Each easy handle keeps the connections it made open for the next transfer,
// so handing finished handles to the next download saves a connection (and a
// TLS handshake) per picture. Idle handles are few and close after a while:
// an image server gets no more than a handful of idle connections from the
// till, and none once printing stops.
class HandlePool {
public:
    static constexpr std::size_t maxIdle = 4;
    static constexpr std::chrono::seconds idleLifetime { 30 };

    static HandlePool& instance()
    {
        // Never destroyed: downloads may still run on pool threads while the
        // process exits.
        static auto* pool = new HandlePool;
        return *pool;
    }

    // An idle handle, most recently used first (its connection is the most
    // likely to be alive), or a new one; null when libcurl cannot make one.
    CurlHandle take()
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_idle.empty()) {
                CurlHandle handle = std::move(m_idle.back().handle);
                m_idle.pop_back();
                curl_easy_reset(handle.get());
                return handle;
            }
        }
        return CurlHandle(curl_easy_init());
    }

    void give(CurlHandle handle)
    {
        std::unique_lock lock(m_mutex);
        if (m_idle.size() >= maxIdle) {
            // The oldest idle handle goes: its connection is the stalest.
            CurlHandle oldest = std::move(m_idle.front().handle);
            m_idle.erase(m_idle.begin());
            lock.unlock();
            oldest.reset();
            lock.lock();
        }
        m_idle.push_back({ std::move(handle), std::chrono::steady_clock::now() });
        if (!m_reaper.joinable())
            m_reaper = std::jthread([this](std::stop_token const& stop) { reap(stop); });
        m_changed.notify_all();
    }

    // Ends the reaper and closes every idle handle; the next handle given
    // back starts a reaper again.
    void close()
    {
        std::vector<Idle> closing;
        std::jthread reaper;
        {
            std::lock_guard lock(m_mutex);
            closing.swap(m_idle);
            reaper = std::move(m_reaper);
        }
        if (reaper.joinable()) {
            reaper.request_stop();
            reaper.join();
        }
        closing.clear();
    }

private:
    struct Idle {
        CurlHandle handle;
        std::chrono::steady_clock::time_point since;
    };

    HandlePool() = default;

    // Closes handles (and so their connections) idle for idleLifetime.
    void reap(std::stop_token const& stop)
    {
        std::unique_lock lock(m_mutex);
        while (!stop.stop_requested()) {
            if (m_idle.empty()) {
                m_changed.wait(lock, stop, [&] { return !m_idle.empty(); });
                continue;
            }
            auto const due = m_idle.front().since + idleLifetime;
            if (std::chrono::steady_clock::now() < due) {
                m_changed.wait_until(lock, stop, due, [] { return false; });
                continue;
            }
            std::vector<CurlHandle> closing;
            auto const now = std::chrono::steady_clock::now();
            while (!m_idle.empty() && m_idle.front().since + idleLifetime <= now) {
                closing.push_back(std::move(m_idle.front().handle));
                m_idle.erase(m_idle.begin());
            }
            lock.unlock();
            closing.clear();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::vector<Idle> m_idle; // oldest first
    std::jthread m_reaper;    // while handles are idle, until close()
};

struct Transfer {
    FetchedResponse reply;
    std::size_t maxBytes {};
    bool headersDone { false };
    bool tooLarge { false };
};

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t const length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // Each response (a redirect, an interim 1xx, the final one) starts a
        // header block of its own; only the last one's fields and body count.
        transfer->headersDone = false;
        transfer->reply.headers.clear();
        transfer->reply.body.clear();
    } else if (trimmed(line).empty()) {
        transfer->headersDone = true;
    } else if ((line.front() == ' ' || line.front() == '\t') && !transfer->reply.headers.empty()) {
        // An obsolete folded line continues the field before it.
        auto& value = transfer->reply.headers.back().value;
        value += ' ';
        value += trimmed(line);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        transfer->reply.headers.push_back({ std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))) });
    }
    return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t const length = size * count;
    if (length > transfer->maxBytes - transfer->reply.body.size()) {
        transfer->tooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer->reply.body.append(data, length);
    return length;
}

}

std::expected<FetchedResponse, FetchError> httpGet(std::string const& url, FetchLimits const& limits, HttpHeaders const& requestHeaders)
{
    ensureCurlStarted();
    auto& pool = HandlePool::instance();
    CurlHandle curl = pool.take();
    if (!curl)
        return std::unexpected(FetchError { FetchError::Stage::Send, "cannot create an HTTP client" });

    std::unique_ptr<curl_slist, HeaderListFree> headerList;
    for (auto const& header : requestHeaders) {
        std::string const line = header.name + ": " + header.value;
        curl_slist* appended = curl_slist_append(headerList.get(), line.c_str());
        if (!appended)
            return std::unexpected(FetchError { FetchError::Stage::Send, "out of memory for the request headers" });
        static_cast<void>(headerList.release());
        headerList.reset(appended);
    }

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
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
    // A kept connection idle for longer than the pool keeps handles is not
    // trusted any more.
    curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, static_cast<long>(HandlePool::idleLifetime.count()));
    // Refuses an announced length beyond the bound before reading any of it.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));

    CURLcode result = curl_easy_perform(handle);
    long status = 0;
    long redirects = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &redirects);
    // The handle points at this call's buffers until the next reset.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    pool.give(std::move(curl));

    if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(
            FetchError { FetchError::Stage::ReadBody, "the body is larger than " + std::to_string(limits.maxBytes) + " bytes" });
    if (result != CURLE_OK) {
        std::string detail = errorText[0] ? errorText : curl_easy_strerror(result);
        auto stage = transfer.headersDone ? FetchError::Stage::ReadBody : FetchError::Stage::Send;
        return std::unexpected(FetchError { stage, std::move(detail) });
    }
    transfer.reply.status = static_cast<unsigned>(status);
    transfer.reply.redirected = redirects > 0;
    return std::move(transfer.reply);
}

void closeKeptConnections()
{
    HandlePool::instance().close();
}

}
