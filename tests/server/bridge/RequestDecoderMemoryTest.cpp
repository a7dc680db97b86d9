/*
 * Builds request bodies of up to 4 MiB from small repeated pieces, decodes them and compares the
 * heap peak with the body's size. The replaced allocation operators keep a running total and a
 * high-water mark, which the first test resets just before each decode and reads right after it.
 * That test also checks the answer and that the total returns to its starting value. The second
 * test only checks that ordinary tickets of three sizes are accepted.
 */
#include "JsonCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

// Peak heap taken by decoding hostile bodies. This program replaces operator
// new and delete to count the bytes asked for, so it runs on its own.

namespace {

// Plain integers without a lock: code measured here must allocate and free on one thread at a
// time. Both start as constants, so they are ready when globals such as head allocate before main.
std::size_t liveBytes = 0;
std::size_t peakBytes = 0;

// Every block carries its size in front, keeping malloc's alignment.
constexpr std::size_t header = alignof(std::max_align_t);

// Only the requested size is counted, not the header: a request for 100 bytes adds 100. The caller
// gets the address just past the header, so such a block must come back through release.
void* allocate(std::size_t size)
{
    auto* block = static_cast<unsigned char*>(std::malloc(size + header));
    if (!block)
        throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(block) = size;
    liveBytes += size;
    peakBytes = std::max(peakBytes, liveBytes);
    return block + header;
}

void release(void* pointer) noexcept
{
    // Deleting null is legal and has no header to read.
    if (!pointer)
        return;
    auto* block = static_cast<unsigned char*>(pointer) - header;
    liveBytes -= *reinterpret_cast<std::size_t*>(block);
    std::free(block);
}

}

void* operator new(std::size_t size)
{
    return allocate(size);
}
void* operator new[](std::size_t size)
{
    return allocate(size);
}
void operator delete(void* pointer) noexcept
{
    release(pointer);
}
void operator delete[](void* pointer) noexcept
{
    release(pointer);
}
// The size given by the compiler is ignored, since the header already holds the one that was
// counted.
void operator delete(void* pointer, std::size_t) noexcept
{
    release(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept
{
    release(pointer);
}

namespace {

using namespace pexolin;

std::string const head = R"({"ticket_data":[)";
std::string const tail = R"(],"connection_type":"usb"})";

// `prefix`, then `item` repeated (comma separated) until the body reaches
// about `bytes`, then `suffix`.
std::string repeated(std::string const& prefix, std::string const& item, std::string const& suffix, std::size_t bytes)
{
    // The reserve leaves jsonScanPadding spare bytes after the text, so the result can be decoded
    // where it stands.
    std::string body;
    body.reserve(bytes + item.size() + suffix.size() + jsonScanPadding);
    body += prefix;
    body += item;
    // Counts the comma and suffix in advance, so the result stays below bytes unless a single item
    // already exceeds it. With a prefix of 10, an item of 1, a suffix of 2 and bytes 20, four
    // items fit and the body ends at 19.
    while (body.size() + item.size() + 1 + suffix.size() < bytes) {
        body += ',';
        body += item;
    }
    body += suffix;
    return body;
}

// The request object and the "x" array take two of the 128 levels.
constexpr std::size_t maxNesting = 126;

std::string nested(std::size_t depth, std::size_t bytes)
{
    // One item is depth opening and depth closing brackets, 252 characters at depth 126. Items are
    // siblings, so repeating them adds size but no depth.
    std::string const one = std::string(depth, '[') + std::string(depth, ']');
    return repeated(R"({"ticket_data":[],"connection_type":"usb","x":[)", one, "]}", bytes);
}

std::string base64Image(std::size_t bytes)
{
    std::string body = head + R"({"type":"image","base64_data":")";
    body.reserve(bytes + jsonScanPadding);
    // Adds whole groups of four, so the base64 text needs no '=' at its end. The 2 is for the
    // closing quote and brace.
    while (body.size() + 4 + 2 + tail.size() < bytes)
        body += "QUJD";
    return body + "\"}" + tail;
}

enum class Outcome {
    Accepted,
    RefusedAsTooMany,
    EitherWithinTheBound, // near the bound: which one depends on where the vectors grow
};

TEST(RequestDecoderMemory, HostileBodiesTakeAtMostFourTimesTheirSize)
{
    std::size_t const size = 4 << 20;
    std::string const order = R"({"text":"","quantity":0,"price":0,"total":0,"description":[]})";
    struct Case {
        char const* name;
        std::string body;
        Outcome outcome;
    };
    // The bound gives each item four times its own text. An empty style word with its comma is 3
    // bytes, so its share is 12, less than a std::string object usually takes.
    Case const cases[] = {
        { "numbers in an unknown member", repeated(R"({"ticket_data":[],"connection_type":"usb","x":[)", "0", "]}", size), Outcome::Accepted },
        { "objects in an unknown member", repeated(R"({"ticket_data":[],"connection_type":"usb","x":[)", R"({"a":{}})", "]}", size),
            Outcome::Accepted },
        { "deep nesting up to the limit", nested(maxNesting, size), Outcome::Accepted },
        { "an image of base64 text", base64Image(size), Outcome::Accepted },
        { "orders", repeated(head + R"({"type":"listOrders","orders":[)", order, "]}" + tail, size), Outcome::Accepted },
        { "orders before the tag of an element that does not read them",
            repeated(head + R"({"orders":[)", order, R"(],"type":"newLine"})" + tail, size), Outcome::Accepted },
        { "empty elements", repeated(head, R"({"type":"newLine"})", tail, size), Outcome::RefusedAsTooMany },
        { "empty style words", repeated(head + R"({"type":"text","text":"","format":[)", R"("")", "]}" + tail, size),
            Outcome::RefusedAsTooMany },
        { "style words just past the inline length",
            repeated(head + R"({"type":"text","text":"","format":[)", R"("abcdefghijklmnop")", "]}" + tail, size),
            Outcome::EitherWithinTheBound },
    };
    for (auto const& c : cases) {
        // The server reads bodies into a buffer with this much room to spare.
        std::string body;
        // Reserved before the assignment, which then reuses this buffer; copying c.body directly
        // could leave no spare room.
        body.reserve(c.body.size() + jsonScanPadding);
        body = c.body;
        ASSERT_GE(body.capacity(), body.size() + jsonScanPadding) << c.name;
        std::size_t const bodySize = body.size();
        // Read once the body exists, so the body itself is not charged to the decoder. The peak
        // never falls by itself and must be lowered here, or an earlier, higher one would be
        // measured.
        std::size_t const before = liveBytes;
        peakBytes = liveBytes;
        {
            auto request = decodePrintRequestInPlace(body);
            EXPECT_LE(peakBytes - before, 4 * bodySize) << c.name;
            // EitherWithinTheBound matches neither branch: only its peak and the final balance are
            // checked.
            if (c.outcome == Outcome::Accepted) {
                EXPECT_TRUE(request) << c.name << ": " << request.error().message;
            } else if (c.outcome == Outcome::RefusedAsTooMany) {
                // The text is compared up to the column number, which is left open. The test of
                // request comes first because error() may only be called on a failed result.
                EXPECT_TRUE(!request
                    && request.error().message.starts_with(
                        "too many values: decoding would take more than 4 bytes of memory per byte of body at line 1 column "))
                    << c.name << ": " << (request ? "accepted" : request.error().message);
            }
        }
        // The request has been destroyed at the end of the inner scope, so any difference is
        // memory still held after decoding.
        EXPECT_EQ(liveBytes, before) << c.name;
    }
}

TEST(RequestDecoderMemory, AnOrdinaryTicketIsNeverTooMany)
{
    // A long table order with every kind of element, as the web app sends it.
    std::string const element
        = R"({"type":"heading1","text":"Mesa 4","format":["center","bold"]},)"
          R"({"type":"listOrders","orders":[{"text":"Café con leche","quantity":2,"price":1.5,"total":3,"description":["sin azúcar"]},)"
          R"({"text":"Tostada","quantity":1,"price":2.25,"total":2.25,"description":[]}]},)"
          R"({"type":"text","text":"Gracias por su visita","format":["center"]},{"type":"newLine"},{"type":"qrCode","content":"17"})";
    for (std::size_t bytes : { std::size_t { 1000 }, std::size_t { 200'000 }, std::size_t { 2'000'000 } }) {
        // The element is itself a comma-separated run of five, so repeating it still gives a valid
        // array.
        std::string body = repeated(head, element, tail, bytes);
        auto request = decodePrintRequestInPlace(body);
        EXPECT_TRUE(request) << bytes << ": " << request.error().message;
    }
}

}
