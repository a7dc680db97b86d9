/*
 * Decodes JSON request bodies into records and encodes replies as JSON. Decoding takes two passes:
 * parse checks the UTF-8 and lets RapidJSON drive TreeBuilder, which appends each value to a flat
 * vector of nodes; Decoder then walks that vector by index and fills the record. Node strings
 * point into the body, so it must neither move nor change until the record has copied them. Errors
 * carry a byte offset, which decodeInPlace turns into a line and column from line breaks noted
 * before parsing.
 */
#include "JsonCodec.h"

// x86-64 always has SSE2; RapidJSON then scans long strings (base64 images)
// sixteen bytes at a time.
#if defined(__x86_64__) && !defined(RAPIDJSON_SSE2)
#    define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace pexolin {

namespace {

// Documents nest a few levels deep; a bound keeps hostile input from growing
// the parse stack without end.
constexpr std::size_t maxDepth = 128;

// RapidJSON reads up to 16 bytes past a string's end when scanning with SSE2.
constexpr std::size_t scanPadding = jsonScanPadding;

// One parsed value with the byte offset just after it, kept in one flat vector
// so that deep documents neither recurse on destruction nor allocate per node.
struct Node {
    // Signed holds negative integers only. Zero and above are Unsigned, whichever callback
    // delivered them, and Decoder::integer relies on that.
    enum class Kind : std::uint8_t {
        Null,
        Bool,
        Signed,
        Unsigned,
        Float,
        String,
        Array,
        Object,
    };
    Kind kind {};
    bool boolean {};
    std::int64_t signedValue {};
    std::uint64_t unsignedValue {};
    double floatValue {};
    // Strings and keys: the unescaped text, a view into the parsed body.
    std::string_view text;
    std::size_t start {};       // offset of the value's first byte
    std::size_t end {};         // containers: offset of the closing bracket
    std::uint32_t count {};     // array elements, or object members (key and value nodes alternate)
    // Lets a reader step over a value without visiting what it contains. `{"a":[1,2],"b":3}` gives
    // the nodes 0 object, 1 "a", 2 array, 3 and 4 its elements, 5 "b", 6 the number; the array's
    // next is 5 and the object's is 7.
    std::uint32_t next {};      // index of the node after this value's subtree
};

// The position is kept apart from the text, because turning an offset into line and column needs
// the line breaks that only decodeInPlace holds.
struct DecodeError {
    std::string what;
    std::size_t offset; // offset of the byte the message refers to, 0-based
};

template<typename T>
using Decoded = std::expected<T, DecodeError>;

// Yields the value of a Decoded expression or returns its error from the enclosing function.
// Inside a lambda it leaves only the lambda, so whoever calls the lambda must pass the error on.
// It is a statement expression, an extension of GCC and Clang.
#define TRY(expression)                                  \
    ({                                                   \
        auto _result = (expression);                     \
        if (!_result) [[unlikely]]                       \
            return std::unexpected(_result.error());     \
        std::move(*_result);                             \
    })

// The counterpart for Decoded<void>, which has no value to move out. The do/while makes it a
// single statement that needs a semicolon.
#define TRY_VOID(expression)                             \
    do {                                                 \
        auto _result = (expression);                     \
        if (!_result) [[unlikely]]                       \
            return std::unexpected(_result.error());     \
    } while (0)

// Returns the offset of the first byte that is not well-formed UTF-8, or npos.
std::size_t firstInvalidUtf8(std::string_view bytes)
{
    // Unsigned bytes, so that the masks and comparisons below do not meet negative values.
    auto const* p = reinterpret_cast<unsigned char const*>(bytes.data());
    std::size_t const n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Most bodies are ASCII (base64 above all): skip eight bytes at a time.
        while (i + 8 <= n) {
            // Copied with memcpy because `p + i` need not be aligned for a 64-bit read.
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            // One set top bit among the eight bytes means that a non-ASCII byte is near. The byte
            // order does not matter for this test.
            if (word & 0x8080808080808080ull)
                break;
            i += 8;
        }
        if (i >= n)
            break;
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        std::uint32_t min;
        std::uint32_t cp;
        // The lead byte gives the sequence length and the first bits of the code point. `min` is
        // the smallest code point that needs this length; it exposes overlong forms further down.
        if ((c & 0xE0) == 0xC0) {
            length = 2, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, cp = c & 0x07;
        } else {
            // A continuation byte without a lead byte, or a byte from 0xF8 up, which starts no
            // valid sequence.
            return i;
        }
        // The text ends inside the sequence. Like the checks below, this reports the lead byte and
        // not the byte that broke the rule.
        if (i + length > n)
            return i;
        for (std::size_t k = 1; k < length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return i;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 over 0x82 to 0x20AC,
            // the euro sign.
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Refuses overlong forms, values above the Unicode range and surrogate halves. C0 AF, for
        // example, decodes to 0x2F, which is below the minimum of 0x80 for two bytes.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return i;
        i += length;
    }
    return std::string_view::npos;
}

// Receives RapidJSON's callbacks in document order and appends one node for each value and key.
// Returning false from a callback stops the parser; here that happens only when the nesting is too
// deep.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
public:
    TreeBuilder(rapidjson::InsituStringStream& stream, std::vector<Node>& nodes)
        : m_stream(stream)
        , m_nodes(nodes)
    {
    }

    bool depthExceeded() const { return m_depthExceeded; }

    // Literals are read straight off the stream, so it already stands past them.
    bool Null() { return literal(Node { .kind = Node::Kind::Null }, 4); }
    bool Bool(bool b) { return literal(Node { .kind = Node::Kind::Bool, .boolean = b }, b ? 4 : 5); }
    bool Int(int i) { return Int64(i); }
    bool Uint(unsigned u) { return Uint64(u); }
    bool Int64(std::int64_t i)
    {
        // Moves zero and positive values over to Unsigned. `-0`, for example, arrives here as the
        // signed integer 0.
        if (i >= 0)
            return Uint64(static_cast<std::uint64_t>(i));
        return scalar(Node { .kind = Node::Kind::Signed, .signedValue = i });
    }
    bool Uint64(std::uint64_t u) { return scalar(Node { .kind = Node::Kind::Unsigned, .unsignedValue = u }); }
    // RapidJSON also delivers integers that do not fit in 64 bits through this callback, so they
    // become Float nodes.
    bool Double(double d) { return scalar(Node { .kind = Node::Kind::Float, .floatValue = d }); }
    // In-place parsing unescapes the text inside the body itself, so the view stays valid as long
    // as the body does, and the copy flag can be ignored.
    bool String(char const* text, rapidjson::SizeType length, bool)
    {
        return scalar(Node { .kind = Node::Kind::String, .text = std::string_view(text, length) });
    }
    // A key becomes an ordinary String node directly before its value; Decoder::members depends on
    // this order.
    bool Key(char const* text, rapidjson::SizeType length, bool copy) { return String(text, length, copy); }
    bool StartObject() { return open(Node::Kind::Object); }
    // RapidJSON counts pairs here, so an object with two members reports 2 although it has at
    // least four nodes below it.
    bool EndObject(rapidjson::SizeType members) { return close(members); }
    bool StartArray() { return open(Node::Kind::Array); }
    bool EndArray(rapidjson::SizeType elements) { return close(elements); }

private:
    bool scalar(Node node)
    {
        // RapidJSON reports the stream position of the token's start here.
        node.start = m_stream.Tell();
        // A scalar has no subtree, so the next value is simply the next node.
        node.next = static_cast<std::uint32_t>(m_nodes.size() + 1);
        m_nodes.push_back(node);
        return true;
    }

    // Moves the start back by the literal's length: a `false` at offset 10 leaves the stream at
    // 15, and 15 - 5 is 10 again.
    bool literal(Node node, std::size_t length)
    {
        scalar(node);
        m_nodes.back().start -= length;
        return true;
    }

    bool open(Node::Kind kind)
    {
        // Counts the containers open at this moment, not those in the whole document: 128 may be
        // nested, the 129th stops the parser. The flag lets parse tell this stop from a syntax
        // error.
        if (m_open.size() >= maxDepth) {
            m_depthExceeded = true;
            return false;
        }
        // Stores the index that the node pushed on the next line will get. An index stays valid
        // when the vector grows, a pointer would not.
        m_open.push_back(static_cast<std::uint32_t>(m_nodes.size()));
        // The iterative parser calls this before it consumes the bracket, so the stream position
        // is the bracket's own offset. The recursive parser consumes it first, which would shift
        // each start by one.
        m_nodes.push_back(Node { .kind = kind, .start = m_stream.Tell() });
        return true;
    }

    bool close(rapidjson::SizeType count)
    {
        // Completes the innermost open container. Its children have all been appended by now, so
        // the current size is the index after its subtree; for an empty container that is its own
        // index plus one.
        auto& node = m_nodes[m_open.back()];
        m_open.pop_back();
        node.count = count;
        // The closing bracket is not consumed yet either, so this is its offset. Messages about
        // missing members point there.
        node.end = m_stream.Tell();
        node.next = static_cast<std::uint32_t>(m_nodes.size());
        return true;
    }

    rapidjson::InsituStringStream& m_stream;
    std::vector<Node>& m_nodes;
    // Indices of the containers still open, innermost last.
    std::vector<std::uint32_t> m_open;
    bool m_depthExceeded { false };
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Names a syntax error the way the web app's developers know from other JSON readers.
std::string syntaxMessage(rapidjson::ParseErrorCode code, std::string_view original, std::size_t offset)
{
    // RapidJSON uses one code whether the text ran out or a wrong byte stood there; the offset
    // tells the two apart.
    bool const atEnd = offset >= original.size();
    // Finds the last byte before the error that is not blank. In `[1, ]` the error is at offset 4,
    // and the search passes the space at 3 and finds the comma at 2, so the message is "trailing
    // comma" rather than "expected value".
    auto previousNonBlank = [&]() -> char {
        for (std::size_t i = std::min(offset, original.size()); i > 0; --i)
            if (!isBlank(original[i - 1]))
                return original[i - 1];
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
        if (original[offset] == ']' && previousNonBlank() == ',')
            return "trailing comma";
        return "expected value";
    case rapidjson::kParseErrorObjectMissName:
        if (atEnd)
            return "EOF while parsing an object";
        if (original[offset] == '}' && previousNonBlank() == ',')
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
        // RapidJSON reports this code when it meets a NUL byte. At the end that is the terminator
        // behind the body; earlier it is a NUL within the string, which counts as a control
        // character.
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

// "at line L column C" of the byte at `offset` (1-based line and column,
// counted in bytes): the start of an offending value, the closing bracket of
// an object that lacks a member, or the byte where the syntax broke.
//
// Lines are counted from where the line breaks stood before parsing: parsing
// in place writes unescaped string contents (a "\n" escape becomes a line
// break) over the text.
std::string position(std::vector<std::size_t> const& newlines, std::size_t size, std::size_t offset)
{
    offset = std::min(offset, size);
    // Finds the first line break at or after the offset; those before it give the line number. An
    // error on a line break itself thus belongs to the line that it ends.
    auto before = std::lower_bound(newlines.begin(), newlines.end(), offset);
    std::size_t const line = 1 + static_cast<std::size_t>(before - newlines.begin());
    bool const firstLine = before == newlines.begin();
    std::size_t const lastNewline = firstLine ? 0 : *(before - 1);
    std::size_t column = firstLine ? offset + 1 : offset - lastNewline;
    // An error at the very end points at the last byte, like a reader that
    // ran out of input.
    if (offset == size)
        column = firstLine ? offset : offset - lastNewline - 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The offsets come out in ascending order, which the binary search in position requires.
std::vector<std::size_t> newlineOffsets(std::string_view text)
{
    std::vector<std::size_t> offsets;
    for (auto at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
        offsets.push_back(at);
    return offsets;
}

std::string formatFloat(double value)
{
    char buffer[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double.
    // That always fits in 64 bytes, so the error code is not looked at.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    // Keeps a whole number recognisable as floating point in messages: 5.0 is written as "5" and
    // becomes "5.0". Text with an exponent stays as it is, and the 'n' covers inf and nan.
    if (text.find_first_of(".eEn") == std::string::npos)
        text += ".0";
    return text;
}

// Escapes quotes and backslashes only. The result is meant for reading in a message and is not
// necessarily valid JSON.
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

// What a value is, for "invalid type" and "invalid value" messages.
std::string describe(Node const& node)
{
    switch (node.kind) {
    case Node::Kind::Null:
        return "null";
    case Node::Kind::Bool:
        return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Signed:
        return "integer `" + std::to_string(node.signedValue) + "`";
    case Node::Kind::Unsigned:
        return "integer `" + std::to_string(node.unsignedValue) + "`";
    case Node::Kind::Float:
        return "floating point `" + formatFloat(node.floatValue) + "`";
    case Node::Kind::String:
        return "string " + quoted(node.text);
    case Node::Kind::Array:
        return "sequence";
    case Node::Kind::Object:
        return "map";
    }
    return "value";
}

// Builds records from the node vector, which must outlive it. Unknown members are ignored and a
// member given twice is refused. The first error ends the decoding, so a missing member is
// reported only when the members present have all been decoded.
class Decoder {
public:
    explicit Decoder(std::vector<Node> const& nodes)
        : m_nodes(nodes)
    {
    }

    // Requires ticket_data and connection_type. The other members may be absent or null, with the
    // same result.
    Decoded<PrintRequest> printRequest(std::uint32_t index) const
    {
        PrintRequest request;
        Field ticketData("ticket_data"), maxLength("max_length");
        PrinterFields printer;
        TRY_VOID(members(index, "struct PrintRequest", [&](std::string_view key, std::uint32_t keyIndex, std::uint32_t value) -> Decoded<void> {
            if (key == "ticket_data") {
                // Checked before the value is decoded, so a repeated member is reported at its
                // second key even when its value is wrong too.
                TRY_VOID(ticketData.see(keyIndex, *this));
                request.ticket_data = TRY(ticketElements(value));
            } else if (key == "max_length") {
                TRY_VOID(maxLength.see(keyIndex, *this));
                request.max_length = TRY(optionalInteger<std::uint64_t>(value, "u64"));
            } else {
                TRY_VOID(printerMember(key, keyIndex, value, printer, request));
            }
            return {};
        }));
        TRY_VOID(require(index, { &ticketData, &printer.connectionType }));
        return request;
    }

    Decoded<DrawerRequest> drawerRequest(std::uint32_t index) const
    {
        DrawerRequest request;
        PrinterFields printer;
        TRY_VOID(members(index, "struct DrawerRequest", [&](std::string_view key, std::uint32_t keyIndex, std::uint32_t value) -> Decoded<void> {
            // Members that belong only to print requests are unknown here and are therefore
            // skipped.
            return printerMember(key, keyIndex, value, printer, request);
        }));
        TRY_VOID(require(index, { &printer.connectionType }));
        return request;
    }

private:
    // Remembers whether a member of one object has occurred. The fields are local to the decoding
    // of that object, so each object starts with none seen.
    struct Field {
        char const* name;
        bool seen { false };
        explicit Field(char const* name_)
            : name(name_)
        {
        }
        Decoded<void> see(std::uint32_t keyIndex, Decoder const& decoder)
        {
            if (seen)
                return std::unexpected(DecodeError { std::string("duplicate field `") + name + "`", decoder.at(keyIndex).start });
            seen = true;
            return {};
        }
    };

    // The members that name a printer, shared by print and drawer requests.
    struct PrinterFields {
        Field connectionType { "connection_type" };
        Field ipAddress { "ip_address" };
        Field vendorId { "vendor_id" };
        Field productId { "product_id" };
    };

    // Works for both request types because they use the same names for these members. A key it
    // does not know counts as success, which is how unknown members of a request are ignored.
    template<typename Request>
    Decoded<void> printerMember(std::string_view key, std::uint32_t keyIndex, std::uint32_t value, PrinterFields& fields, Request& request) const
    {
        if (key == "connection_type") {
            TRY_VOID(fields.connectionType.see(keyIndex, *this));
            request.connection_type = TRY(string(value));
        } else if (key == "ip_address") {
            TRY_VOID(fields.ipAddress.see(keyIndex, *this));
            request.ip_address = TRY(optionalString(value));
        } else if (key == "vendor_id") {
            TRY_VOID(fields.vendorId.see(keyIndex, *this));
            request.vendor_id = TRY(optionalInteger<std::uint16_t>(value, "u16"));
        } else if (key == "product_id") {
            TRY_VOID(fields.productId.see(keyIndex, *this));
            request.product_id = TRY(optionalInteger<std::uint16_t>(value, "u16"));
        }
        return {};
    }

    // No range check: the indices are the root's 0 or come from the tree's own counts and links.
    Node const& at(std::uint32_t index) const { return m_nodes[index]; }

    DecodeError invalidType(std::uint32_t index, std::string_view expected) const
    {
        return { "invalid type: " + describe(at(index)) + ", expected " + std::string(expected), at(index).start };
    }

    // To be called after members has walked the object, as only then are the `seen` flags
    // complete.
    Decoded<void> require(std::uint32_t objectIndex, std::initializer_list<Field const*> fields) const
    {
        for (auto const* field : fields)
            if (!field->seen)
                return std::unexpected(DecodeError { std::string("missing field `") + field->name + "`", at(objectIndex).end });
        return {};
    }

    // Calls onMember with the key's text and the indices of key and value, in document order, and
    // stops at the first error. `expected` is used only in the message for a node that is not an
    // object.
    template<typename OnMember>
    Decoded<void> members(std::uint32_t index, std::string_view expected, OnMember&& onMember) const
    {
        auto const& object = at(index);
        if (object.kind != Node::Kind::Object)
            return std::unexpected(invalidType(index, expected));
        std::uint32_t key = index + 1;
        for (std::uint32_t i = 0; i < object.count; ++i) {
            // A key is a scalar without a subtree, so its value follows directly. The value itself
            // may be a container, which is why the step to the next key uses its `next`.
            std::uint32_t value = key + 1;
            TRY_VOID(onMember(at(key).text, key, value));
            key = at(value).next;
        }
        return {};
    }

    template<typename OnElement>
    Decoded<void> elements(std::uint32_t index, OnElement&& onElement) const
    {
        auto const& array = at(index);
        if (array.kind != Node::Kind::Array)
            return std::unexpected(invalidType(index, "a sequence"));
        std::uint32_t element = index + 1;
        for (std::uint32_t i = 0; i < array.count; ++i) {
            TRY_VOID(onElement(element));
            // Skips whatever the element contains: in `[[1],2]` the elements are the nodes 1 and
            // 3, and node 2 belongs to the inner array.
            element = at(element).next;
        }
        return {};
    }

    Decoded<std::string> string(std::uint32_t index) const
    {
        if (at(index).kind != Node::Kind::String)
            return std::unexpected(invalidType(index, "a string"));
        // Copies the text out of the body, so the finished record does not depend on the body any
        // more.
        return std::string(at(index).text);
    }

    Decoded<std::optional<std::string>> optionalString(std::uint32_t index) const
    {
        if (at(index).kind == Node::Kind::Null)
            return std::optional<std::string>();
        return TRY(string(index));
    }

    // Negative or too large integers are an invalid value, everything else that is not an integer
    // an invalid type. For u16, 65535 passes and 70000 gives "invalid value: integer `70000`,
    // expected u16", while 1.0 is refused as a floating point number despite its whole value.
    template<typename Integer>
    Decoded<Integer> integer(std::uint32_t index, std::string_view expected) const
    {
        auto const& node = at(index);
        if (node.kind == Node::Kind::Signed)
            return std::unexpected(DecodeError { "invalid value: " + describe(node) + ", expected " + std::string(expected), node.start });
        if (node.kind != Node::Kind::Unsigned)
            return std::unexpected(invalidType(index, expected));
        if (node.unsignedValue > std::numeric_limits<Integer>::max())
            return std::unexpected(DecodeError { "invalid value: " + describe(node) + ", expected " + std::string(expected), node.start });
        return static_cast<Integer>(node.unsignedValue);
    }

    template<typename Integer>
    Decoded<std::optional<Integer>> optionalInteger(std::uint32_t index, std::string_view expected) const
    {
        if (at(index).kind == Node::Kind::Null)
            return std::optional<Integer>();
        return TRY(integer<Integer>(index, expected));
    }

    // Accepts integers as well, so a price may be written 5 or 5.0. Integers beyond 2^53 may be
    // rounded by the conversion.
    Decoded<double> number(std::uint32_t index) const
    {
        auto const& node = at(index);
        switch (node.kind) {
        case Node::Kind::Float:
            return node.floatValue;
        case Node::Kind::Unsigned:
            return static_cast<double>(node.unsignedValue);
        case Node::Kind::Signed:
            return static_cast<double>(node.signedValue);
        default:
            return std::unexpected(invalidType(index, "f64"));
        }
    }

    Decoded<std::vector<std::string>> strings(std::uint32_t index) const
    {
        std::vector<std::string> result;
        // Runs before the type check in elements. For scalars the count is 0, and for an object
        // the reserved space is dropped with the error.
        result.reserve(at(index).count);
        TRY_VOID(elements(index, [&](std::uint32_t element) -> Decoded<void> {
            result.push_back(TRY(string(element)));
            return {};
        }));
        return result;
    }

    Decoded<std::optional<std::vector<std::string>>> optionalStrings(std::uint32_t index) const
    {
        if (at(index).kind == Node::Kind::Null)
            return std::optional<std::vector<std::string>>();
        return TRY(strings(index));
    }

    // All five members are required. `description` may be an empty array but not null, and `total`
    // is taken as sent, without comparing it to quantity and price.
    Decoded<Order> order(std::uint32_t index) const
    {
        Order order;
        Field text("text"), quantity("quantity"), price("price"), total("total"), description("description");
        TRY_VOID(members(index, "struct Order", [&](std::string_view key, std::uint32_t keyIndex, std::uint32_t value) -> Decoded<void> {
            if (key == "text") {
                TRY_VOID(text.see(keyIndex, *this));
                order.text = TRY(string(value));
            } else if (key == "quantity") {
                TRY_VOID(quantity.see(keyIndex, *this));
                order.quantity = TRY(integer<std::uint32_t>(value, "u32"));
            } else if (key == "price") {
                TRY_VOID(price.see(keyIndex, *this));
                order.price = TRY(number(value));
            } else if (key == "total") {
                TRY_VOID(total.see(keyIndex, *this));
                order.total = TRY(number(value));
            } else if (key == "description") {
                TRY_VOID(description.see(keyIndex, *this));
                order.description = TRY(strings(value));
            }
            return {};
        }));
        TRY_VOID(require(index, { &text, &quantity, &price, &total, &description }));
        return order;
    }

    // Shared by the headings and plain text, which differ only in their type. The caller has
    // already made sure that the node is an object, so the empty `expected` text never reaches a
    // message. The "type" member passes through here as an unknown key.
    template<typename Styled>
    Decoded<Styled> styledText(std::uint32_t index) const
    {
        Styled element;
        Field text("text"), format("format");
        TRY_VOID(members(index, "", [&](std::string_view key, std::uint32_t keyIndex, std::uint32_t value) -> Decoded<void> {
            if (key == "text") {
                TRY_VOID(text.see(keyIndex, *this));
                element.text = TRY(string(value));
            } else if (key == "format") {
                TRY_VOID(format.see(keyIndex, *this));
                element.format = TRY(optionalStrings(value));
            }
            return {};
        }));
        TRY_VOID(require(index, { &text }));
        return element;
    }

    // Walks the object twice: first to find the "type" member, then, for a variant with content,
    // to decode the members that variant knows. This way `{"url":"x","type":"image"}` works as
    // well as the other order.
    Decoded<TicketElement> ticketElement(std::uint32_t index) const
    {
        static constexpr std::string_view expected = "internally tagged enum TicketElement";
        if (at(index).kind != Node::Kind::Object)
            return std::unexpected(invalidType(index, expected));

        // The tag may stand anywhere among the members.
        Field tag("type");
        // The 0 is never used as an index: without a "type" member, require returns before
        // tagValue is read.
        std::uint32_t tagValue = 0;
        TRY_VOID(members(index, expected, [&](std::string_view key, std::uint32_t keyIndex, std::uint32_t value) -> Decoded<void> {
            if (key == "type") {
                TRY_VOID(tag.see(keyIndex, *this));
                tagValue = value;
            }
            return {};
        }));
        TRY_VOID(require(index, { &tag }));
        if (at(tagValue).kind != Node::Kind::String)
            return std::unexpected(invalidType(tagValue, "variant identifier"));

        auto const variant = at(tagValue).text;
        // Further members of a new line are ignored without a look at their values.
        if (variant == "newLine")
            return NewLine {};
        if (variant == "image") {
            // Neither source is required here: an image with none, or with both, decodes without
            // error.
            Image image;
            Field url("url"), base64("base64_data");
            TRY_VOID(members(index, expected, [&](std::string_view key, std::uint32_t keyIndex, std::uint32_t value) -> Decoded<void> {
                if (key == "url") {
                    TRY_VOID(url.see(keyIndex, *this));
                    image.url = TRY(optionalString(value));
                } else if (key == "base64_data") {
                    TRY_VOID(base64.see(keyIndex, *this));
                    image.base64_data = TRY(optionalString(value));
                }
                return {};
            }));
            return image;
        }
        if (variant == "heading1")
            return TRY(styledText<Heading1>(index));
        if (variant == "heading2")
            return TRY(styledText<Heading2>(index));
        if (variant == "text")
            return TRY(styledText<Text>(index));
        if (variant == "listOrders") {
            ListOrders list;
            Field orders("orders");
            TRY_VOID(members(index, expected, [&](std::string_view key, std::uint32_t keyIndex, std::uint32_t value) -> Decoded<void> {
                if (key == "orders") {
                    TRY_VOID(orders.see(keyIndex, *this));
                    // As in strings, this precedes the check that the value is an array, which
                    // elements makes.
                    list.orders.reserve(at(value).count);
                    TRY_VOID(elements(value, [&](std::uint32_t element) -> Decoded<void> {
                        list.orders.push_back(TRY(order(element)));
                        return {};
                    }));
                }
                return {};
            }));
            TRY_VOID(require(index, { &orders }));
            return list;
        }
        if (variant == "qrCode") {
            QrCode qr;
            Field content("content");
            TRY_VOID(members(index, expected, [&](std::string_view key, std::uint32_t keyIndex, std::uint32_t value) -> Decoded<void> {
                if (key == "content") {
                    TRY_VOID(content.see(keyIndex, *this));
                    qr.content = TRY(string(value));
                }
                return {};
            }));
            TRY_VOID(require(index, { &content }));
            return qr;
        }
        // Points at the tag's value and not at the element, so the column leads to the unknown
        // name itself.
        return std::unexpected(DecodeError {
            "unknown variant `" + std::string(variant) + "`, expected one of `newLine`, `image`, `heading1`, `heading2`, `text`, `listOrders`, `qrCode`",
            at(tagValue).start });
    }

    // The elements keep their order from the request. An empty array is accepted and gives an
    // empty ticket.
    Decoded<std::vector<TicketElement>> ticketElements(std::uint32_t index) const
    {
        std::vector<TicketElement> result;
        if (at(index).kind == Node::Kind::Array)
            result.reserve(at(index).count);
        TRY_VOID(elements(index, [&](std::uint32_t element) -> Decoded<void> {
            result.push_back(TRY(ticketElement(element)));
            return {};
        }));
        return result;
    }

    std::vector<Node> const& m_nodes;
};

// Parses the whole body into a node tree, in place: strings point into `body`.
// Structural characters are never overwritten, so the syntax checks below
// may still look at them after a failure.
Decoded<void> parse(std::string& body, std::vector<Node>& nodes)
{
    // Valid only until the reserve below, which may move the body to a new buffer.
    std::string_view const text = body;
    // Must come first: without its validation flag, RapidJSON lets malformed UTF-8 inside strings
    // through, and it would end up in records and messages.
    if (auto bad = firstInvalidUtf8(text); bad != std::string_view::npos)
        return std::unexpected(DecodeError { "invalid unicode code point", bad });

    std::size_t const size = body.size();
    if (body.capacity() < size + scanPadding)
        body.reserve(size + scanPadding);
    // Zeroes past the end, within capacity: the in-place stream stops at NUL,
    // and SIMD scanning may read them. resize() then gives the size back
    // without touching the bytes.
    body.resize(size + scanPadding, '\0');
    body.resize(size);

    // A NUL byte cannot stand outside a string in JSON, and inside one
    // RapidJSON reports it as a control character.
    nodes.reserve(64);
    // From here on the stream and the nodes hold pointers into the body, so it must not be resized
    // beyond its capacity.
    rapidjson::InsituStringStream stream(body.data());
    TreeBuilder builder(stream, nodes);
    rapidjson::Reader reader;
    // Not kParseFullPrecisionFlag: its big-number path in RapidJSON 1.1.0 counts
    // leading zeros of a zero significand ("0e90"), which is undefined. Prices
    // have a few digits, where the normal path is exact to the last bit anyway.
    constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag
        | rapidjson::kParseIterativeFlag;
    // The iterative parser keeps its state on the heap instead of recursing for each nested
    // container. It stops after the root value and leaves the rest of the body to the loop below.
    auto result = reader.Parse<flags>(stream, builder);
    if (result.IsError()) {
        // Asked before the result code, since a stop by the builder is no syntax error and would
        // come out as "expected value".
        if (builder.depthExceeded())
            return std::unexpected(DecodeError { "recursion limit exceeded", result.Offset() });
        return std::unexpected(DecodeError { syntaxMessage(result.Code(), std::string_view(body.data(), size), result.Offset()), result.Offset() });
    }
    // Runs to the real size instead of the first NUL byte, so content behind a NUL is noticed as
    // well. For `{} x` the parser stops at 2, the blank is passed over, and the error is at offset
    // 3.
    for (std::size_t i = stream.Tell(); i < size; ++i)
        if (!isBlank(body[i]))
            return std::unexpected(DecodeError { "trailing characters", i });
    return {};
}

// Leaves the body's text changed, on failure as well as on success; afterwards it is no longer the
// JSON that came in.
template<typename Record, typename DecodeRoot>
std::expected<Record, std::string> decodeInPlace(std::string& body, DecodeRoot decodeRoot)
{
    // Taken before parsing, when each line break in the text is still a real one.
    auto const newlines = newlineOffsets(body);
    std::size_t const size = body.size();
    std::vector<Node> nodes;
    // The lambda gives TRY_VOID something to return from, so errors of parsing and of decoding
    // both meet at the check below.
    Decoded<Record> record = [&]() -> Decoded<Record> {
        TRY_VOID(parse(body, nodes));
        return decodeRoot(Decoder(nodes));
    }();
    if (!record)
        return std::unexpected(record.error().what + position(newlines, size, record.error().offset));
    return std::move(*record);
}

// Works on a copy, so the caller's text stays as it was. Reserving the padding along with it keeps
// parse from having to allocate and copy a second time.
template<typename Record, typename DecodeRoot>
std::expected<Record, std::string> decode(std::string_view body, DecodeRoot decodeRoot)
{
    std::string copy;
    copy.reserve(body.size() + scanPadding);
    copy.assign(body);
    return decodeInPlace<Record>(copy, decodeRoot);
}

}

std::expected<PrintRequest, std::string> decodePrintRequest(std::string_view body)
{
    // Node 0 is the root value; it exists whenever parse has succeeded.
    return decode<PrintRequest>(body, [](Decoder const& decoder) { return decoder.printRequest(0); });
}

std::expected<DrawerRequest, std::string> decodeDrawerRequest(std::string_view body)
{
    return decode<DrawerRequest>(body, [](Decoder const& decoder) { return decoder.drawerRequest(0); });
}

// Saves the copy that decodePrintRequest makes, which counts with large base64 pictures. The
// caller gives up the body's contents in return.
std::expected<PrintRequest, std::string> decodePrintRequestInPlace(std::string& body)
{
    return decodeInPlace<PrintRequest>(body, [](Decoder const& decoder) { return decoder.printRequest(0); });
}

std::expected<DrawerRequest, std::string> decodeDrawerRequestInPlace(std::string& body)
{
    return decodeInPlace<DrawerRequest>(body, [](Decoder const& decoder) { return decoder.drawerRequest(0); });
}

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void writeString(Writer& writer, std::string_view text)
{
    // The explicit length keeps NUL characters in the text; the writer escapes them instead of
    // ending there.
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

}

std::string encodeJson(StatusReply const& reply)
{
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("status");
    writeString(writer, reply.status);
    writer.EndObject();
    // Built from pointer and size, before the buffer goes out of scope.
    return { buffer.GetString(), buffer.GetSize() };
}

// An empty list still gives `{"printers":[]}`. Bus number and device address are written as
// numbers.
std::string encodeJson(UsbPrinterList const& list)
{
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("printers");
    writer.StartArray();
    for (auto const& printer : list.printers) {
        writer.StartObject();
        writer.Key("bus_number");
        writer.Uint(printer.bus_number);
        writer.Key("device_address");
        writer.Uint(printer.device_address);
        writer.Key("vendor_id");
        // Written as a string, whereas the requests decoded above take vendor_id and product_id as
        // integers up to 65535. A client has to convert them before sending them back.
        writeString(writer, printer.vendor_id);
        writer.Key("product_id");
        writeString(writer, printer.product_id);
        writer.Key("manufacturer");
        writeString(writer, printer.manufacturer);
        writer.Key("product");
        writeString(writer, printer.product);
        writer.Key("serial_number");
        writeString(writer, printer.serial_number);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return { buffer.GetString(), buffer.GetSize() };
}

}
