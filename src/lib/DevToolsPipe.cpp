/*
 * Frames commands as NUL-terminated JSON and sorts what comes back into two queues. send() numbers
 * and writes a command; receive() cuts the incoming bytes at each NUL and files the message as an
 * answer or an event. call() and nextEvent() loop over receive() until their queue has what they
 * want or the deadline passes. The first failure is stored and stops later sends and reads.
 */
#include "DevToolsPipe.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace pexolin {

namespace {

using Clock = std::chrono::steady_clock;

// A browser never sends a message this large; a stream that grows past it
// without a NUL is not the protocol.
constexpr std::size_t maxMessageSize = 256 * 1024 * 1024;

}

std::string jsonQuote(std::string_view text)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // The length is passed along, so `text` needs no terminator, and a NUL inside it is escaped
    // instead of ending the protocol message early.
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return { buffer.GetString(), buffer.GetSize() };
}

DevToolsPipe::DevToolsPipe(PipeEnd toBrowser, PipeEnd fromBrowser)
    : m_io(adoptPipeEnds(toBrowser, fromBrowser))
{
}

DevToolsPipe::~DevToolsPipe() = default;

std::unexpected<std::string> DevToolsPipe::fail(std::string reason)
{
    // Keeps the first reason, so later calls report the original cause. closed() tests this
    // string, so a reason must not be empty.
    if (m_failure.empty())
        m_failure = std::move(reason);
    return std::unexpected(m_failure);
}

std::expected<int, std::string> DevToolsPipe::send(std::string_view method, std::string_view params, std::string_view sessionId)
{
    if (closed())
        return std::unexpected(m_failure);
    int const id = m_nextId++;
    // Only `method` and `sessionId` are quoted; `params` goes in as it is and must already be
    // valid JSON. A first command "Page.enable" with empty `params` and no session becomes
    // {"id":1,"method":"Page.enable","params":{}}.
    std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":" + jsonQuote(method);
    if (!sessionId.empty())
        message += ",\"sessionId\":" + jsonQuote(sessionId);
    message += ",\"params\":";
    message += params.empty() ? std::string_view("{}") : params;
    message += '}';
    message += '\0';

    if (auto written = m_io->write(message); !written)
        return fail(written.error());
    return id;
}

std::expected<void, std::string> DevToolsPipe::receive(Clock::time_point deadline)
{
    if (closed())
        return std::unexpected(m_failure);
    char chunk[65536];
    auto const got = m_io->read(chunk, deadline);
    if (!got)
        return fail(got.error());
    // A time-out is not a failure: the pipe stays usable and the caller checks its own deadline.
    if (*got == 0)
        return {};

    // Bytes kept from earlier reads hold no NUL, so the scan starts at the new ones. With {"id":1
    // kept (7 bytes) and a chunk of }, NUL, {"me, the NUL is found at 8, 8 bytes are parsed and
    // {"me stays for the next read.
    auto const scanFrom = m_buffer.size();
    m_buffer.append(chunk, *got);
    std::size_t start = 0;
    for (auto end = m_buffer.find('\0', scanFrom); end != std::string::npos; end = m_buffer.find('\0', start)) {
        rapidjson::Document message;
        message.Parse(m_buffer.data() + start, end - start);
        start = end + 1;
        if (message.HasParseError() || !message.IsObject())
            return fail("the browser sent something that is not a protocol message");
        // Only messages with an int `id` reach m_answers; call() relies on that when it reads the
        // id unchecked.
        auto id = message.FindMember("id");
        if (id != message.MemberEnd() && id->value.IsInt())
            m_answers.push_back(std::move(message));
        else
            m_events.push_back(std::move(message));
    }
    m_buffer.erase(0, start);
    // What remains is one unfinished message, so the limit applies to that alone.
    if (m_buffer.size() > maxMessageSize)
        return fail("the browser sent a message larger than the pipe accepts");
    return {};
}

std::expected<rapidjson::Document, std::string> DevToolsPipe::call(
    std::string_view method, std::string_view params, std::string_view sessionId, std::chrono::milliseconds timeout)
{
    auto id = send(method, params, sessionId);
    if (!id)
        return std::unexpected(id.error());
    // The clock starts after the write, so time spent sending does not count towards `timeout`.
    auto const deadline = Clock::now() + timeout;
    for (;;) {
        // Queued answers are looked at before the deadline, so one that arrived with the last read
        // still counts.
        while (!m_answers.empty()) {
            auto answer = std::move(m_answers.front());
            m_answers.pop_front();
            if (answer["id"].GetInt() != *id)
                continue; // a posted command's answer, or one that came too late
            if (auto error = answer.FindMember("error"); error != answer.MemberEnd()) {
                auto text = error->value.IsObject() && error->value.HasMember("message") && error->value["message"].IsString()
                    ? std::string(error->value["message"].GetString())
                    : std::string("failed");
                return std::unexpected(std::string(method) + ": " + text);
            }
            // Copied into a document of its own, because the member's memory belongs to `answer`,
            // which ends with this block.
            rapidjson::Document result;
            if (auto member = answer.FindMember("result"); member != answer.MemberEnd())
                result.CopyFrom(member->value, result.GetAllocator());
            else
                result.SetObject();
            return result;
        }
        if (Clock::now() >= deadline)
            return std::unexpected(std::string(method) + ": no answer within " + std::to_string(timeout.count()) + " ms");
        if (auto received = receive(deadline); !received)
            return std::unexpected(std::string(method) + ": " + received.error());
    }
}

std::expected<void, std::string> DevToolsPipe::post(std::string_view method, std::string_view params, std::string_view sessionId)
{
    // The id is not kept: a later call() skips the answer as a mismatch, or nextEvent() clears it.
    auto id = send(method, params, sessionId);
    if (!id)
        return std::unexpected(id.error());
    return {};
}

std::expected<std::optional<rapidjson::Document>, std::string> DevToolsPipe::nextEvent(std::chrono::milliseconds timeout)
{
    auto const deadline = Clock::now() + timeout;
    for (;;) {
        // No call() is waiting here, so queued answers have no taker and would only pile up.
        m_answers.clear();
        // Comes before the closed() check, so events received before a failure are still
        // delivered.
        if (!m_events.empty()) {
            auto event = std::move(m_events.front());
            m_events.pop_front();
            return std::optional<rapidjson::Document>(std::move(event));
        }
        if (closed())
            return std::unexpected(m_failure);
        // With a `timeout` of zero this returns without reading the pipe.
        if (Clock::now() >= deadline)
            return std::optional<rapidjson::Document> {};
        if (auto received = receive(deadline); !received)
            return std::unexpected(received.error());
    }
}

}
