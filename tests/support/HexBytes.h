/*
 * Turns spaced hex text into bytes and bytes back into the same uppercase form, so expected and
 * actual output can be compared and printed alike.
 */
#pragma once

// Expected printer bytes written the way the command tables read: "1B 74 13".

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pexolin::test {

inline std::vector<std::uint8_t> hex(std::string_view text)
{
    auto const nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // The length test comes first, so a lone last digit, as in "1B 7", throws before text[i +
        // 1] is read; a space inside a pair throws too.
        if (i + 1 >= text.size() || nibble(text[i]) < 0 || nibble(text[i + 1]) < 0)
            throw std::invalid_argument("bad hex: " + std::string(text));
        // High digit first: "1B" gives 1 * 16 + 11 = 27.
        bytes.push_back(static_cast<std::uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
        i += 2;
    }
    return bytes;
}

inline std::vector<std::uint8_t> bytesOf(std::string_view text)
{
    return { text.begin(), text.end() };
}

// Hex again, for readable failure messages.
inline std::string toHex(std::vector<std::uint8_t> const& bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t const byte : bytes) {
        // Separates before every byte but the first, leaving no trailing space.
        if (!text.empty())
            text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

}
