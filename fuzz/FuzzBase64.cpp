// Arbitrary text as base64: the strict decoder accepts exactly the canonical
// encodings, so whatever it accepts must encode back to the very same text.

#include "Base64.h"

#include "Base64Text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto decoded = pexolin::decodeBase64(text);
    if (!decoded)
        return 0;
    if (decoded->size() != size / 4 * 3 - (size && text.back() == '=') - (size > 1 && text[size - 2] == '='))
        std::abort();
    if (pexolin::test::encodeBase64(std::string(decoded->begin(), decoded->end())) != text)
        std::abort();
    return 0;
}
