#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pexolin {

// A character code table as ESC t selects it; the value is ESC t's n.
// Tickets only ever use code page 858 (Multilingual Latin I with the euro sign).
enum class CodePage : std::uint8_t {
    PC858 = 19,
};

// The printer bytes for UTF-8 `text` under the selected code page.
//
// Without a code page the text goes out as its UTF-8 bytes. With PC858 every
// character that the code page has in its upper half becomes that one byte,
// ASCII (control characters included) stays as it is, and any other character
// keeps its UTF-8 bytes: a printer shows those as stray symbols, which beats
// silently dropping what the waiter typed. A byte that is not part of
// well-formed UTF-8 is passed on unchanged. Never fails.
std::vector<std::uint8_t> encodeTicketText(std::string_view text, std::optional<CodePage> codePage);

// The same bytes appended to `out`, so that a command queue can encode in place
// without a temporary buffer.
void appendTicketText(std::vector<std::uint8_t>& out, std::string_view text, std::optional<CodePage> codePage);

// The character a printer shows for `byte` (0x80–0xFF) under code page 858.
char32_t codePage858Character(std::uint8_t byte);

}
