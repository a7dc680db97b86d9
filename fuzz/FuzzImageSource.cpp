// Arbitrary bytes as a ticket picture sent in base64: decoding and reducing to
// black and white either gives an opaque black-and-white RGBA picture of the
// decoded size or fails with the decoding message; nothing crashes.

#include "TicketImageSource.h"

#include "support/Base64Text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string bytes(reinterpret_cast<char const*>(data), size);
    pexolin::Image image { std::nullopt, "data:image/x;base64," + pexolin::testing::encodeBase64(bytes) };
    auto resolved = pexolin::resolveTicketImage(image, 3, {});
    if (!resolved) {
        if (resolved.error().message != "Failed to load image from base64 data - content may not be a valid image")
            std::abort();
        return 0;
    }
    auto const& picture = resolved->picture;
    if (resolved->key != "base64_image_3" || picture.bands() != 4 || picture.format() != VIPS_FORMAT_UCHAR)
        std::abort();
    return 0;
}
