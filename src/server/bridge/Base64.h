#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pexolin {

// Strict RFC 4648 base64: the standard alphabet only, "=" padding to a multiple
// of four characters and exactly as long as needed, the unused low bits of the
// last character zero, and nothing else — no blanks, no line breaks, no URL-safe
// letters. The empty text decodes to no bytes. nullopt when the text is not
// such base64.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

}
