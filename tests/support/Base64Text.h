/*
 * Encodes three bytes at a time as a 24-bit number, written as four six-bit letters.
 */
#pragma once

// Standard base64 with padding, for building ticket requests in tests and
// benchmarks. (The bridge only decodes.)

#include <cstdint>
#include <string>

namespace pexolin::test {

inline std::string encodeBase64(std::string const& bytes)
{
    static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Through uint8_t first: where char is signed, a byte such as FF would otherwise spread
        // ones over the higher bits.
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size())
            v |= std::uint8_t(bytes[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        // Missing bytes become padding: "A" gives "QQ==".
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

}
