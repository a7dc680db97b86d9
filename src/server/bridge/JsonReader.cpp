#include "JsonReader.h"

#include "JsonCodec.h"
#include "Utf8.h"

// x86-64 always has SSE2; RapidJSON then skips blanks and scans strings
// sixteen bytes at a time.
#if defined(__x86_64__) && !defined(RAPIDJSON_SSE2)
#    define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace pexolin {

namespace {

// RapidJSON's in-place stream, noting where the string being read begins and
// whether unescaping wrote a line break: a string's text is written over
// itself, and a "\n" escape leaves a line break the client never sent, which
// line numbers must not count.
struct BodyStream : rapidjson::InsituStringStream {
    BodyStream(char* text, std::size_t& lineBreaksWritten)
        : rapidjson::InsituStringStream(text)
        , lineBreaksWritten(&lineBreaksWritten)
    {
    }

    // These hide the base's: RapidJSON calls them on the stream type it is
    // given. Text without escapes is copied past Put(), and has no line
    // breaks (they are not allowed in a JSON string).
    Ch* PutBegin()
    {
        stringStart = src_;
        return rapidjson::InsituStringStream::PutBegin();
    }
    void Put(Ch c)
    {
        if (c == '\n')
            ++*lineBreaksWritten;
        rapidjson::InsituStringStream::Put(c);
    }

    char* stringStart { nullptr };
    // Shared by the copies RapidJSON makes while reading a token.
    std::size_t* lineBreaksWritten;
};

}

}

namespace rapidjson {

// The same treatment RapidJSON gives its own in-place stream: work on a local
// copy while reading a token, and use SIMD where it does.
template<>
struct StreamTraits<pexolin::BodyStream> {
    enum { copyOptimization = 1 };
};

#if defined(RAPIDJSON_SSE2) || defined(RAPIDJSON_SSE42)
template<>
inline void SkipWhitespace(pexolin::BodyStream& is)
{
    is.src_ = const_cast<char*>(SkipWhitespace_SIMD(is.src_));
}

// Long strings (base64 pictures) are scanned sixteen bytes at a time.
template<>
template<>
inline void GenericReader<UTF8<>, UTF8<>, CrtAllocator>::ScanCopyUnescapedString(pexolin::BodyStream& is, pexolin::BodyStream& os)
{
    ScanCopyUnescapedString(static_cast<InsituStringStream&>(is), static_cast<InsituStringStream&>(os));
}
#endif

}

namespace pexolin {

namespace {

// Replaces the line breaks in a decoded string's text, which stands in the
// body where the string was, once nobody needs the text any more.
void blankLineBreaks(char* begin, char* end)
{
    for (char* at = begin; begin < end; begin = at + 1) {
        at = static_cast<char*>(std::memchr(begin, '\n', static_cast<std::size_t>(end - begin)));
        if (!at)
            return;
        *at = ' ';
    }
}

// Turns RapidJSON's SAX calls into JsonEvents with the offsets of the
// original body, and bounds the nesting.
class EventAdapter : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, EventAdapter> {
public:
    EventAdapter(BodyStream& stream, JsonEvents& events)
        : m_stream(stream)
        , m_events(events)
    {
    }

    bool depthExceeded() const { return m_depthExceeded; }

    // Literals are read straight off the stream, so it already stands past
    // them. Strings and numbers are read on a copy of the stream, so it still
    // stands at their first byte.
    bool Null() { return literal({ .kind = JsonScalar::Kind::Null }, 4); }
    bool Bool(bool b) { return literal({ .kind = JsonScalar::Kind::Bool, .boolean = b }, b ? 4 : 5); }
    bool Int(int i) { return Int64(i); }
    bool Uint(unsigned u) { return Uint64(u); }
    bool Int64(std::int64_t i)
    {
        if (i >= 0)
            return Uint64(static_cast<std::uint64_t>(i));
        return scalar({ .kind = JsonScalar::Kind::Signed, .signedValue = i, .start = m_stream.Tell() });
    }
    bool Uint64(std::uint64_t u) { return scalar({ .kind = JsonScalar::Kind::Unsigned, .unsignedValue = u, .start = m_stream.Tell() }); }
    bool Double(double d) { return scalar({ .kind = JsonScalar::Kind::Float, .floatValue = d, .start = m_stream.Tell() }); }
    bool String(char const* text, rapidjson::SizeType length, bool)
    {
        scalar({ .kind = JsonScalar::Kind::String, .text = std::string_view(text, length), .start = m_stream.Tell() });
        blankWrittenLineBreaks(text, length);
        return true;
    }
    bool Key(char const* text, rapidjson::SizeType length, bool)
    {
        m_events.key(std::string_view(text, length), m_stream.Tell());
        blankWrittenLineBreaks(text, length);
        return true;
    }
    bool StartObject()
    {
        if (!enter())
            return false;
        m_events.startObject(m_stream.Tell());
        return true;
    }
    bool EndObject(rapidjson::SizeType)
    {
        --m_depth;
        m_events.endObject(m_stream.Tell());
        return true;
    }
    bool StartArray()
    {
        if (!enter())
            return false;
        m_events.startArray(m_stream.Tell());
        return true;
    }
    bool EndArray(rapidjson::SizeType)
    {
        --m_depth;
        m_events.endArray(m_stream.Tell());
        return true;
    }

private:
    // Once the sink has seen the text.
    void blankWrittenLineBreaks(char const* text, std::size_t length)
    {
        if (*m_stream.lineBreaksWritten == 0)
            return;
        blankLineBreaks(const_cast<char*>(text), const_cast<char*>(text) + length);
        *m_stream.lineBreaksWritten = 0;
    }

    bool scalar(JsonScalar const& value)
    {
        m_events.scalar(value);
        return true;
    }

    bool literal(JsonScalar value, std::size_t length)
    {
        value.start = m_stream.Tell() - length;
        return scalar(value);
    }

    bool enter()
    {
        if (m_depth >= maxJsonDepth) {
            m_depthExceeded = true;
            return false;
        }
        ++m_depth;
        return true;
    }

    BodyStream& m_stream;
    JsonEvents& m_events;
    std::size_t m_depth { 0 };
    bool m_depthExceeded { false };
};

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Names a syntax error the way the web app's developers know from other JSON
// readers. Structural characters are never overwritten by reading in place, so
// the text around the offset can still be looked at.
std::string syntaxMessage(rapidjson::ParseErrorCode code, std::string_view text, std::size_t offset)
{
    bool const atEnd = offset >= text.size();
    auto previousNonBlank = [&]() -> char {
        for (std::size_t i = std::min(offset, text.size()); i > 0; --i)
            if (!isBlank(text[i - 1]))
                return text[i - 1];
        return '\0';
    };
    switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
        return "EOF while parsing a value";
    case rapidjson::kParseErrorDocumentRootNotSingular:
        return "trailing characters";
    case rapidjson::kParseErrorValueInvalid:
        if (atEnd)
            return "EOF while parsing a value";
        if (text[offset] == ']' && previousNonBlank() == ',')
            return "trailing comma";
        return "expected value";
    case rapidjson::kParseErrorObjectMissName:
        if (atEnd)
            return "EOF while parsing an object";
        if (text[offset] == '}' && previousNonBlank() == ',')
            return "trailing comma";
        return "key must be a string";
    case rapidjson::kParseErrorObjectMissColon:
        return atEnd ? "EOF while parsing an object" : "expected `:`";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
        return atEnd ? "EOF while parsing an object" : "expected `,` or `}`";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
        return atEnd ? "EOF while parsing a list" : "expected `,` or `]`";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
    case rapidjson::kParseErrorStringEscapeInvalid:
        return "invalid escape";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
        return "lone leading surrogate in hex escape";
    case rapidjson::kParseErrorStringMissQuotationMark:
        return atEnd ? "EOF while parsing a string" : "control character (\\u0000-\\u001F) found while parsing a string";
    case rapidjson::kParseErrorStringInvalidEncoding:
        return "control character (\\u0000-\\u001F) found while parsing a string";
    case rapidjson::kParseErrorNumberTooBig:
        return "number out of range";
    case rapidjson::kParseErrorNumberMissFraction:
    case rapidjson::kParseErrorNumberMissExponent:
        return atEnd ? "EOF while parsing a value" : "invalid number";
    default:
        return "expected value";
    }
}

std::string formatFloat(double value)
{
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    if (text.find_first_of(".eEn") == std::string::npos)
        text += ".0";
    return text;
}

std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}

std::string describeJson(JsonScalar const& value)
{
    switch (value.kind) {
    case JsonScalar::Kind::Null:
        return "null";
    case JsonScalar::Kind::Bool:
        return value.boolean ? "boolean `true`" : "boolean `false`";
    case JsonScalar::Kind::Signed:
        return "integer `" + std::to_string(value.signedValue) + "`";
    case JsonScalar::Kind::Unsigned:
        return "integer `" + std::to_string(value.unsignedValue) + "`";
    case JsonScalar::Kind::Float:
        return "floating point `" + formatFloat(value.floatValue) + "`";
    case JsonScalar::Kind::String:
        return "string " + quoted(value.text);
    }
    return "value";
}

std::expected<void, JsonFault> readJsonInPlace(std::string& body, JsonEvents& events)
{
    // RapidJSON's own check would report a malformed byte as a control character.
    if (auto bad = utf8::firstMalformed(body); bad != std::string_view::npos)
        return std::unexpected(JsonFault { "invalid unicode code point", bad });

    std::size_t const size = body.size();
    if (body.capacity() < size + jsonScanPadding)
        body.reserve(size + jsonScanPadding);
    // Zeroes past the end, within capacity: the in-place stream stops at NUL,
    // and SIMD scanning may read them. resize() then gives the size back
    // without touching the bytes. A NUL byte cannot stand outside a string in
    // JSON, and inside one RapidJSON reports it as a control character.
    body.resize(size + jsonScanPadding, '\0');
    body.resize(size);

    std::size_t lineBreaksWritten = 0;
    BodyStream stream(body.data(), lineBreaksWritten);
    EventAdapter adapter(stream, events);
    rapidjson::Reader reader;
    // Not kParseFullPrecisionFlag: its big-number path in RapidJSON 1.1.0 counts
    // leading zeros of a zero significand ("0e90"), which is undefined. Prices
    // have a few digits, where the normal path is exact to the last bit anyway.
    constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag;
    auto result = reader.Parse<flags>(stream, adapter);
    if (result.IsError()) {
        // The string being read when the error struck has had its text
        // written up to the stream's write position, unescaped.
        if (lineBreaksWritten && stream.stringStart && stream.dst_ && stream.dst_ > stream.stringStart)
            blankLineBreaks(stream.stringStart, std::min(stream.dst_, body.data() + size));
        if (adapter.depthExceeded())
            return std::unexpected(JsonFault { "recursion limit exceeded", result.Offset() });
        return std::unexpected(
            JsonFault { syntaxMessage(result.Code(), std::string_view(body.data(), size), result.Offset()), result.Offset() });
    }
    for (std::size_t i = stream.Tell(); i < size; ++i)
        if (!isBlank(body[i]))
            return std::unexpected(JsonFault { "trailing characters", i });
    return {};
}

std::string jsonPlace(std::string_view body, std::size_t offset)
{
    offset = std::min(offset, body.size());
    auto const before = body.substr(0, offset);
    auto const breaks = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    auto const lastBreak = before.rfind('\n');
    std::size_t const line = 1 + breaks;
    bool const firstLine = breaks == 0;
    std::size_t column = firstLine ? offset + 1 : offset - lastBreak;
    // An error at the very end points at the last byte, like a reader that
    // ran out of input.
    if (offset == body.size())
        column = firstLine ? offset : offset - lastBreak - 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}
