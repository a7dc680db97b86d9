#pragma once

// The reader under the request decoder: checks that a body is one well-formed
// JSON document and hands its values, one event at a time, to a JsonEvents
// sink, so that decoding keeps no tree of the document. Internal to the JSON
// codec; the rest of the bridge uses JsonCodec.h.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pexolin {

// Documents nest a few levels deep; a bound keeps hostile input from growing
// the parse stack without end.
inline constexpr std::size_t maxJsonDepth = 128;

// A problem found in a body: the message and the 0-based offset of the byte it
// refers to.
struct JsonFault {
    std::string what;
    std::size_t offset {};
};

// One value that is not a container. `start` is the offset of its first byte.
struct JsonScalar {
    enum class Kind : std::uint8_t {
        Null,
        Bool,
        Signed,   // negative integers only
        Unsigned, // integers from 0
        Float,    // numbers with a fraction or exponent
        String,
    };
    Kind kind {};
    bool boolean {};
    std::int64_t signedValue {};
    std::uint64_t unsignedValue {};
    double floatValue {};
    std::string_view text; // valid only during the call that receives it
    std::size_t start {};
};

// What a value is, in the words of "invalid type" and "invalid value" messages.
std::string describeJson(JsonScalar const& value);

// Receives a document's values in document order. Offsets are those of the
// original body: `start` of a container is its opening bracket, `end` its
// closing one. Strings (keys and values) point into the body and are valid
// only during the call; a sink copies what it keeps.
class JsonEvents {
public:
    virtual ~JsonEvents() = default;
    virtual void scalar(JsonScalar const& value) = 0;
    virtual void key(std::string_view name, std::size_t start) = 0;
    virtual void startObject(std::size_t start) = 0;
    virtual void endObject(std::size_t end) = 0;
    virtual void startArray(std::size_t start) = 0;
    virtual void endArray(std::size_t end) = 0;
};

// Reads the body in place: unescaped strings are written over the text, so the
// body is worth nothing afterwards except for jsonPlace(). Needs
// jsonScanPadding bytes of spare capacity after the text and reserves them when
// missing, which copies the body once. Fails with the first
// syntax problem: malformed UTF-8, broken JSON, nesting deeper than
// maxJsonDepth, or anything but blanks after the document. Events already sent
// stand; a sink that found a problem of its own still sees the rest of the
// document, so that a syntax error later on is the one reported.
std::expected<void, JsonFault> readJsonInPlace(std::string& body, JsonEvents& events);

// " at line L column C" for a byte of a body that readJsonInPlace has read (or
// failed on): 1-based, counted in bytes, from the line breaks the client sent.
// An offset at the very end points at the last byte, like a reader that ran
// out of input.
std::string jsonPlace(std::string_view body, std::size_t offset);

}
