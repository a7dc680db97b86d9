#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace pexolin::utf8 {

// One step through UTF-8 text. Ticket text comes from a JSON decoder, but the
// printer must never be handed less than it was given, so a byte that does not
// start a well-formed sequence is its own one-byte step with `valid` false and
// goes out unchanged.
struct Step {
    char32_t codePoint {};
    std::size_t length {};
    bool valid {};
};

// Decodes the character that starts at `text[position]` (position < size).
// Accepts only shortest forms and no surrogates (RFC 3629).
constexpr Step decodeAt(std::string_view text, std::size_t position)
{
    auto const byteAt = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    std::uint8_t const lead = byteAt(position);
    if (lead < 0x80)
        return { lead, 1, true };

    std::size_t length = 0;
    char32_t codePoint = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return { lead, 1, false };
    }

    if (text.size() - position < length)
        return { lead, 1, false };
    for (std::size_t i = 1; i < length; ++i) {
        std::uint8_t const next = byteAt(position + i);
        if (next < low || next > high)
            return { lead, 1, false };
        low = 0x80;
        high = 0xBF;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    return { codePoint, length, true };
}

// The number of characters, counting each malformed byte as one.
constexpr std::size_t characterCount(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t position = 0; position < text.size(); ++count) {
        auto const byte = static_cast<std::uint8_t>(text[position]);
        position += byte < 0x80 ? 1 : decodeAt(text, position).length;
    }
    return count;
}

// The longest beginning of `text` of at most `maxBytes` bytes that does not
// end inside a character.
constexpr std::string_view prefixWithin(std::string_view text, std::size_t maxBytes)
{
    std::size_t end = 0;
    while (end < text.size()) {
        auto const byte = static_cast<std::uint8_t>(text[end]);
        std::size_t const length = byte < 0x80 ? 1 : decodeAt(text, end).length;
        if (end + length > maxBytes)
            break;
        end += length;
    }
    return text.substr(0, end);
}

// The offset of the first byte that does not start a well-formed character,
// or npos when the whole text is well-formed UTF-8.
inline std::size_t firstMalformed(std::string_view text)
{
    std::size_t position = 0;
    while (position < text.size()) {
        // Most request bodies are ASCII (base64 above all): skip eight bytes
        // at a time while no byte has its high bit set.
        while (position + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + position, sizeof word);
            if (word & 0x8080808080808080ull)
                break;
            position += 8;
        }
        if (position == text.size())
            break;
        auto const step = decodeAt(text, position);
        if (!step.valid)
            return position;
        position += step.length;
    }
    return std::string_view::npos;
}

}
