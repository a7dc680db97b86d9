/*
 * Turns the byte stream to and from the browser into commands, answers and events. call() and
 * post() both go through send(), which numbers a command and writes it with its closing NUL;
 * receive() gathers what it reads in one buffer, cuts it at the NULs and passes each message to
 * take() or skipped(), which file answers and events in separate queues. call() drains the answers
 * until its own id turns up, while nextEvent() hands out the events. The first failure kept in
 * m_failure closes the pipe for good: send() and receive() check it before they touch the stream.
 */
#include "DevToolsPipe.h"

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>

namespace pexolin {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<unsigned> hexQuad(std::string_view text)
{
    if (text.size() < 4)
        return std::nullopt;
    unsigned value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + 4, value, 16);
    // from_chars() stops at the first character that is not a hex digit and still reports success:
    // `00G1` gives 0 with `end` after two characters. Only the comparison with `end` insists on
    // all four.
    if (error != std::errc() || end != text.data() + 4)
        return std::nullopt;
    return value;
}

bool isHighSurrogate(unsigned unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(unsigned unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Whether `text` holds an escape in the surrogates' range (\uD800–\uDFFF).
// Escaped backslashes may make one a false alarm; mending then changes nothing.
bool hasSurrogateEscape(std::string_view text)
{
    for (auto at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 2)) {
        if (at + 3 < text.size() && (text[at + 2] == 'D' || text[at + 2] == 'd')
            && std::string_view("89abcdefABCDEF").find(text[at + 3]) != std::string_view::npos)
            return true;
    }
    return false;
}

// The id of an answer the browser wrote, read without parsing it: the browser
// writes `{"id":N,` first. Nothing when the text does not start so.
std::optional<int> leadingId(std::string_view text)
{
    constexpr std::string_view prefix = R"({"id":)";
    if (!text.starts_with(prefix))
        return std::nullopt;
    text.remove_prefix(prefix.size());
    int id = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    // A number too large for an int counts as no id. What follows the digits is not looked at, so
    // the beginning of a cut message, such as `{"id":12,"res`, still gives 12.
    if (error != std::errc() || end == text.data())
        return std::nullopt;
    return id;
}

std::string millisecondsText(std::chrono::milliseconds time)
{
    return std::to_string(time.count()) + " ms";
}

}

std::string jsonQuote(std::string_view text)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // The length is passed along, so a NUL inside `text` is escaped instead of ending the literal.
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return { buffer.GetString(), buffer.GetSize() };
}

std::string replaceLoneSurrogates(std::string_view text)
{
    constexpr std::string_view replacement = "\\uFFFD";
    std::string out;
    // The replacement is as long as the escape it replaces, six characters, so the result never
    // outgrows this.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i++];
            continue;
        }
        if (text[i + 1] != 'u') {
            out.append(text.substr(i, 2));
            i += 2;
            continue;
        }
        auto const unit = hexQuad(text.substr(i + 2));
        if (!unit || (!isHighSurrogate(*unit) && !isLowSurrogate(*unit))) {
            // An ordinary escape, or one without four hex digits, stays as it is: its digits are
            // copied one by one in the next rounds, and a malformed one is left for the parser to
            // refuse.
            out.append(text.substr(i, 2));
            i += 2;
            continue;
        }
        if (isHighSurrogate(*unit) && text.substr(i + 6, 2) == "\\u") {
            if (auto const next = hexQuad(text.substr(i + 8)); next && isLowSurrogate(*next)) {
                out.append(text.substr(i, 12));
                i += 12;
                continue;
            }
        }
        out += replacement;
        i += 6;
    }
    return out;
}

DevToolsPipe::DevToolsPipe(std::unique_ptr<PipeIo> io, PipeLog log, PipeLimits limits)
    : m_io(std::move(io))
    , m_log(std::move(log))
    , m_limits(limits)
{
}

DevToolsPipe::DevToolsPipe(PipeEnd toBrowser, PipeEnd fromBrowser)
    : DevToolsPipe(adoptPipeEnds(toBrowser, fromBrowser))
{
}

DevToolsPipe::~DevToolsPipe() = default;

std::unexpected<Failure> DevToolsPipe::fail(Failure reason)
{
    // Later failures do not overwrite the first, and the caller is given the kept one, so the
    // original cause is what everyone sees.
    if (!m_failure)
        m_failure = std::move(reason);
    return std::unexpected(*m_failure);
}

std::expected<int, Failure> DevToolsPipe::send(std::string_view method, std::string_view params, std::string_view sessionId)
{
    if (closed())
        return std::unexpected(*m_failure);
    int const id = m_nextId++;
    std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":" + jsonQuote(method);
    if (!sessionId.empty())
        message += ",\"sessionId\":" + jsonQuote(sessionId);
    message += ",\"params\":";
    // `params` goes in as it stands, unlike the quoted method and session, so it must already be
    // valid JSON.
    message += params.empty() ? std::string_view("{}") : params;
    message += '}';
    // The delimiter counts in message.size(), so a command that lacks only its NUL is still seen
    // below as not taken.
    message += '\0';

    auto written = m_io->write(message, Clock::now() + m_limits.writeTimeout);
    if (!written)
        return fail(written.error());
    if (*written < message.size()) {
        // A browser that has not taken a command for seconds is not reading;
        // and what part of a command given up on reached the pipe cannot always
        // be told (a cancelled write on Windows), so nothing after it could be
        // read as meant.
        m_hung = true;
        return fail(
            Failure(std::string(method) + ": the browser did not take the command within " + millisecondsText(m_limits.writeTimeout)));
    }
    return id;
}

// One message as the browser delimited it. Whatever it holds, the stream goes
// on after it.
void DevToolsPipe::take(std::string_view text)
{
    // RapidJSON has no lenient mode for lone surrogates: it refuses a lone
    // high one and writes a lone low one as bytes that are not UTF-8.
    rapidjson::Document message;
    if (hasSurrogateEscape(text)) {
        auto const mended = replaceLoneSurrogates(text);
        message.Parse(mended.data(), mended.size());
    } else {
        message.Parse(text.data(), text.size());
    }
    if (message.HasParseError() || !message.IsObject()) {
        auto const reason = message.HasParseError() ? std::string(rapidjson::GetParseError_En(message.GetParseError())) : "not an object";
        auto const id = leadingId(text);
        if (m_log)
            m_log("dropped a message from the browser that could not be read (" + reason + ", " + std::to_string(text.size()) + " bytes"
                + (id ? ", the answer to command " + std::to_string(*id) : std::string()) + ")");
        if (id) {
            // An answer made up in the browser's own form takes the usual error path in call(),
            // which then fails at once instead of waiting for its time-out.
            rapidjson::Document answer;
            answer.Parse(R"({"error":{"message":"the browser's answer could not be read"}})");
            answer.AddMember("id", *id, answer.GetAllocator());
            m_answers.push_back(std::move(answer));
        }
        return;
    }
    auto id = message.FindMember("id");
    // call() reads the id with GetInt() unchecked, so nothing without an int id may enter
    // m_answers; such a message is filed as an event.
    if (id != message.MemberEnd() && id->value.IsInt()) {
        // Any answer, a late one included, shows the browser still works.
        m_timeoutsInARow = 0;
        m_answers.push_back(std::move(message));
    } else
        m_events.push_back(std::move(message));
}

std::expected<void, Failure> DevToolsPipe::receive(Clock::time_point deadline)
{
    if (closed())
        return std::unexpected(*m_failure);
    char chunk[65536];
    auto const got = m_io->read(chunk, deadline);
    if (!got)
        return fail(got.error());
    // Nothing read is not an end: call() and nextEvent() check their own deadline and come back.
    if (*got == 0)
        return {};

    std::string_view incoming(chunk, *got);
    // The rest of an oversized message is thrown away unbuffered; what follows its NUL already
    // belongs to the next message.
    if (m_skipping) {
        auto const end = incoming.find('\0');
        if (end == std::string_view::npos)
            return {};
        m_skipping = false;
        incoming.remove_prefix(end + 1);
    }
    // What was in the buffer before has been searched and holds no NUL, so only the new bytes are
    // scanned. Otherwise a large message would be searched again from its start with each chunk.
    auto const scanFrom = m_buffer.size();
    m_buffer.append(incoming);
    std::size_t start = 0;
    for (auto end = m_buffer.find('\0', scanFrom); end != std::string::npos; end = m_buffer.find('\0', start)) {
        auto const message = std::string_view(m_buffer).substr(start, end - start);
        if (message.size() > m_limits.maxMessageSize)
            skipped(message);
        else
            take(message);
        start = end + 1;
    }
    // Erased once, after the loop, because the views given to take() and skipped() point into this
    // buffer.
    m_buffer.erase(0, start);
    if (m_buffer.size() > m_limits.maxMessageSize) {
        // What is left has no delimiter yet. The id stands at its beginning, so it is read before
        // the buffer is cleared.
        skipped(m_buffer);
        m_buffer.clear();
        m_buffer.shrink_to_fit();
        m_skipping = true;
    }
    return {};
}

// A message over the limit, whole or its beginning: it is not read, and the
// command it answers fails.
void DevToolsPipe::skipped(std::string_view message)
{
    auto const id = leadingId(message);
    if (m_log)
        m_log("skipped a message from the browser larger than " + std::to_string(m_limits.maxMessageSize) + " bytes"
            + (id ? " (the answer to command " + std::to_string(*id) + ")" : std::string()));
    if (id) {
        rapidjson::Document answer;
        answer.Parse(R"({"error":{"message":"the browser's answer was too large"}})");
        answer.AddMember("id", *id, answer.GetAllocator());
        m_answers.push_back(std::move(answer));
    }
}

std::expected<rapidjson::Document, Failure> DevToolsPipe::call(
    std::string_view method, std::string_view params, std::string_view sessionId, std::chrono::milliseconds timeout)
{
    auto id = send(method, params, sessionId);
    if (!id)
        return std::unexpected(id.error());
    // Time starts once the command is written, so waiting for the write comes on top: with the
    // defaults, up to 5 s and then 10 s.
    auto const deadline = Clock::now() + timeout;
    for (;;) {
        // Queued answers are looked at before the clock, so one that came with the last read
        // counts even if the deadline has just passed.
        while (!m_answers.empty()) {
            auto answer = std::move(m_answers.front());
            m_answers.pop_front();
            if (answer["id"].GetInt() != *id)
                continue; // a posted command's answer, or one that came too late
            m_timeoutsInARow = 0;
            if (auto error = answer.FindMember("error"); error != answer.MemberEnd()) {
                auto text = error->value.IsObject() && error->value.HasMember("message") && error->value["message"].IsString()
                    ? std::string(error->value["message"].GetString())
                    : std::string("failed");
                return std::unexpected(Failure(std::string(method) + ": " + text));
            }
            rapidjson::Document result;
            // The values in `answer` live in its own allocator and die with it, so the result is
            // copied into a document of its own. An answer without a result gives an empty object.
            if (auto member = answer.FindMember("result"); member != answer.MemberEnd())
                result.CopyFrom(member->value, result.GetAllocator());
            else
                result.SetObject();
            return result;
        }
        if (Clock::now() >= deadline) {
            // take() sets this back to zero at any answer with an int id; events do not. With the
            // default limit, the third time-out in a row makes hung() true.
            ++m_timeoutsInARow;
            return std::unexpected(Failure(std::string(method) + ": no answer within " + millisecondsText(timeout)));
        }
        if (auto received = receive(deadline); !received)
            return std::unexpected(Failure(std::string(method) + ": " + received.error().message));
    }
}

std::expected<void, Failure> DevToolsPipe::post(std::string_view method, std::string_view params, std::string_view sessionId)
{
    // The id is not kept: the next call() or nextEvent() discards the answer.
    auto id = send(method, params, sessionId);
    if (!id)
        return std::unexpected(id.error());
    return {};
}

std::expected<std::optional<rapidjson::Document>, Failure> DevToolsPipe::nextEvent(std::chrono::milliseconds timeout)
{
    auto const deadline = Clock::now() + timeout;
    for (;;) {
        // No call() is waiting while this runs, so whatever answers are here belong to posted
        // commands or came too late.
        m_answers.clear();
        // Queued events come before the check for a closed pipe, so those that arrived before the
        // browser went are still delivered. With a timeout of zero only these are returned, and
        // the pipe is not read.
        if (!m_events.empty()) {
            auto event = std::move(m_events.front());
            m_events.pop_front();
            return std::optional<rapidjson::Document>(std::move(event));
        }
        if (closed())
            return std::unexpected(*m_failure);
        if (Clock::now() >= deadline)
            return std::optional<rapidjson::Document> {};
        if (auto received = receive(deadline); !received)
            return std::unexpected(received.error());
    }
}

}
