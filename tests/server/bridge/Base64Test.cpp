/*
 * Feeds decodeBase64 a table of texts and checks that it either gives the exact bytes or refuses
 * the text as a whole. Empty text counts as valid and decodes to no bytes.
 */
#include "Base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

using namespace pexolin;

TEST(Base64, StrictDecoding)
{
    struct Case {
        std::string_view text;
        std::optional<std::string> bytes;
    };
    // "TQ==" gives 010011 010000: eight bits make M and the four left over are zero. "TR==" gives
    // 010011 010001, where the leftover 0001 is not zero.
    Case const cases[] = {
        { "", std::string() },
        { "TWFu", std::string("Man") },
        { "TWE=", std::string("Ma") },
        { "TQ==", std::string("M") },
        { "+/+/", std::string("\xfb\xff\xbf") },
        { "TWE", std::nullopt },      // padding missing
        { "TQ=", std::nullopt },      // padding short
        { "TQ===", std::nullopt },    // padding too long
        { "TR==", std::nullopt },     // unused bits set
        { "TWF=", std::nullopt },     // unused bits set
        { "TW\nFu", std::nullopt },   // line break
        { "TW Fu", std::nullopt },    // blank
        { "-_-_", std::nullopt },     // URL-safe alphabet
        { "TQ==TWFu", std::nullopt }, // padding in the middle
        { "T=Fu", std::nullopt },
        { "====", std::nullopt },
    };
    for (auto const& c : cases) {
        auto decoded = decodeBase64(c.text);
        // Fatal, so the value and the expectation are both present when dereferenced below.
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
        if (decoded) {
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
        }
    }
}
