// Arbitrary bytes as a request body: decoding either succeeds or names a
// place, and never crashes, hangs or overflows the stack.

#include "JsonCodec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view body(reinterpret_cast<char const*>(data), size);
    auto print = pexolin::decodePrintRequest(body);
    if (!print && print.error().message.find(" at line ") == std::string::npos)
        std::abort();
    auto drawer = pexolin::decodeDrawerRequest(body);
    if (!drawer && drawer.error().message.find(" at line ") == std::string::npos)
        std::abort();
    return 0;
}
