#include "CodePage858.h"

#include "Utf8.h"

#include <algorithm>
#include <array>
#include <utility>

namespace pexolin {

namespace {

// Code page 858, bytes 0x80–0xFF, as IBM publishes it: code page 850 with the
// euro sign at 0xD5 where 850 has the dotless i.
// clang-format off
constexpr std::array<char16_t, 128> upperHalf {
    // 0x80
    u'Ç', u'ü', u'é', u'â', u'ä', u'à', u'å', u'ç', u'ê', u'ë', u'è', u'ï', u'î', u'ì', u'Ä', u'Å',
    // 0x90
    u'É', u'æ', u'Æ', u'ô', u'ö', u'ò', u'û', u'ù', u'ÿ', u'Ö', u'Ü', u'ø', u'£', u'Ø', u'×', u'ƒ',
    // 0xA0
    u'á', u'í', u'ó', u'ú', u'ñ', u'Ñ', u'ª', u'º', u'¿', u'®', u'¬', u'½', u'¼', u'¡', u'«', u'»',
    // 0xB0
    u'░', u'▒', u'▓', u'│', u'┤', u'Á', u'Â', u'À', u'©', u'╣', u'║', u'╗', u'╝', u'¢', u'¥', u'┐',
    // 0xC0
    u'└', u'┴', u'┬', u'├', u'─', u'┼', u'ã', u'Ã', u'╚', u'╔', u'╩', u'╦', u'╠', u'═', u'╬', u'¤',
    // 0xD0
    u'ð', u'Ð', u'Ê', u'Ë', u'È', u'€', u'Í', u'Î', u'Ï', u'┘', u'┌', u'█', u'▄', u'¦', u'Ì', u'▀',
    // 0xE0
    u'Ó', u'ß', u'Ô', u'Ò', u'õ', u'Õ', u'µ', u'þ', u'Þ', u'Ú', u'Û', u'Ù', u'ý', u'Ý', u'¯', u'´',
    // 0xF0: soft hyphen first, no-break space last
    u'\u00AD', u'±', u'‗', u'¾', u'¶', u'§', u'÷', u'¸', u'°', u'¨', u'·', u'¹', u'³', u'²', u'■', u'\u00A0',
};
// clang-format on

// Most ticket text is Latin-1, so U+00A0–U+00FF is a direct table (0 = absent);
// the few other characters (ƒ, ‗, €, box drawing) are found by binary search.
constexpr char32_t latin1First = 0xA0;

constexpr auto latin1Bytes = [] {
    std::array<std::uint8_t, 0x100 - latin1First> table {};
    for (std::size_t i = 0; i < upperHalf.size(); ++i) {
        char32_t const codePoint = upperHalf[i];
        if (codePoint >= latin1First && codePoint <= 0xFF)
            table[codePoint - latin1First] = static_cast<std::uint8_t>(0x80 + i);
    }
    return table;
}();

constexpr std::size_t otherCount = [] {
    std::size_t count = 0;
    for (char32_t const codePoint : upperHalf)
        count += codePoint > 0xFF ? 1 : 0;
    return count;
}();

constexpr auto otherBytes = [] {
    std::array<std::pair<char32_t, std::uint8_t>, otherCount> table {};
    std::size_t next = 0;
    for (std::size_t i = 0; i < upperHalf.size(); ++i) {
        if (upperHalf[i] > 0xFF)
            table[next++] = { upperHalf[i], static_cast<std::uint8_t>(0x80 + i) };
    }
    std::sort(table.begin(), table.end());
    return table;
}();

// The code page 858 byte for a non-ASCII character, or 0 when it has none.
constexpr std::uint8_t pc858Byte(char32_t codePoint)
{
    if (codePoint < latin1First)
        return 0;
    if (codePoint <= 0xFF)
        return latin1Bytes[codePoint - latin1First];
    auto const found = std::lower_bound(otherBytes.begin(), otherBytes.end(), std::pair { codePoint, std::uint8_t { 0 } });
    return found != otherBytes.end() && found->first == codePoint ? found->second : 0;
}

static_assert(pc858Byte(U'ñ') == 0xA4 && pc858Byte(U'€') == 0xD5 && pc858Byte(U'\u0131') == 0);

}

void appendTicketText(std::vector<std::uint8_t>& out, std::string_view text, std::optional<CodePage> codePage)
{
    auto const* const bytes = reinterpret_cast<std::uint8_t const*>(text.data());
    if (!codePage) {
        out.insert(out.end(), bytes, bytes + text.size());
        return;
    }

    std::size_t position = 0;
    while (position < text.size()) {
        // Copy ASCII runs in one go: they are most of every ticket.
        std::size_t run = position;
        while (run < text.size() && bytes[run] < 0x80)
            ++run;
        out.insert(out.end(), bytes + position, bytes + run);
        position = run;
        if (position == text.size())
            break;

        auto const step = utf8::decodeAt(text, position);
        std::uint8_t const single = step.valid ? pc858Byte(step.codePoint) : 0;
        if (single != 0)
            out.push_back(single);
        else
            out.insert(out.end(), bytes + position, bytes + position + step.length);
        position += step.length;
    }
}

std::vector<std::uint8_t> encodeTicketText(std::string_view text, std::optional<CodePage> codePage)
{
    std::vector<std::uint8_t> out;
    out.reserve(text.size());
    appendTicketText(out, text, codePage);
    return out;
}

char32_t codePage858Character(std::uint8_t byte)
{
    return byte < 0x80 ? char32_t { byte } : char32_t { upperHalf[byte - 0x80] };
}

}
