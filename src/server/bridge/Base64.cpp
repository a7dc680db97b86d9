/*
 * Decodes base64 text in one pass, using a lookup table built at compile time. Text length and
 * trailing "=" fix the output size before any character is checked. Full groups go through a tight
 * loop, and the last group is handled apart because only it may carry padding. Any bad character
 * ends the decode with nullopt, dropping the bytes written so far.
 */
#include "Base64.h"

#include <array>

namespace pexolin {

namespace {

constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeTable()
{
    std::array<std::uint8_t, 256> table {};
    table.fill(invalid);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto table = makeTable();

}

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    if (text.empty())
        return bytes;

    // "TWE=" has one "=" and one group, so the result is 1 * 3 - 1 = 2 bytes.
    std::size_t padding = 0;
    if (text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::size_t const quads = text.size() / 4;
    bytes.resize(quads * 3 - padding);

    auto const* in = reinterpret_cast<unsigned char const*>(text.data());
    std::uint8_t* out = bytes.data();
    // Every group but the last is four alphabet characters.
    for (std::size_t q = 0; q + 1 < quads; ++q, in += 4, out += 3) {
        std::uint8_t a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
        // Alphabet values stay below 64, so a top bit in the OR means some character was not in
        // the table. "=" is not in it either, so padding before the last group fails here.
        if ((a | b | c | d) == invalid || ((a | b | c | d) & 0xC0))
            return std::nullopt;
        std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
        out[0] = static_cast<std::uint8_t>(v >> 16);
        out[1] = static_cast<std::uint8_t>(v >> 8);
        out[2] = static_cast<std::uint8_t>(v);
    }

    std::uint8_t a = table[in[0]], b = table[in[1]];
    std::uint8_t c = padding >= 2 ? 0 : table[in[2]];
    std::uint8_t d = padding >= 1 ? 0 : table[in[3]];
    if (a == invalid || b == invalid || c == invalid || d == invalid)
        return std::nullopt;
    // "TWE=" gives 0x4D6100, whose low byte is zero; "TWF=" gives 0x4D6140 and is refused below.
    std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
    // Bits that no output byte carries must be zero, so each text has one meaning.
    if ((padding == 2 && (v & 0xFFFF)) || (padding == 1 && (v & 0xFF)))
        return std::nullopt;
    out[0] = static_cast<std::uint8_t>(v >> 16);
    if (padding < 2)
        out[1] = static_cast<std::uint8_t>(v >> 8);
    if (padding < 1)
        out[2] = static_cast<std::uint8_t>(v);
    return bytes;
}

}
