// Arbitrary bytes as a ticket picture, both as base64 and as a download,
// through the whole picture path: format check, decoding at the printed size
// within the budget, the source's recipe and the raster command. Either the
// picture comes out printable and within 144 dots of width, or the source's
// decoding message is given; nothing crashes and no budget is left held.

#include "TicketImageSource.h"

#include "Base64Text.h"
#include "PictureBudget.h"
#include "RasterImage.h"
#include "TicketRenderer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void checkPrintable(pexolin::Picture const& picture)
{
    if (picture.pixels.empty())
        return; // too tall to print: the raster step refuses it
    if (picture.pixels.size() != picture.byteSize() || picture.width > 144)
        std::abort();
    std::vector<std::uint8_t> raster;
    if (!pexolin::appendRasterCommand(raster, picture, pexolin::ticketImageOptions()))
        std::abort();
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string bytes(reinterpret_cast<char const*>(data), size);

    pexolin::Image inline_ { std::nullopt, "data:image/x;base64," + pexolin::test::encodeBase64(bytes) };
    // Without the picture cache, so that each input is decoded on its own and
    // a run does not depend on the inputs before it.
    auto resolved = pexolin::resolveTicketImage(inline_, 3, {}, nullptr);
    if (!resolved) {
        if (resolved.error().message != "Failed to load image from base64 data - content may not be a valid image")
            std::abort();
    } else {
        auto const& picture = resolved->picture;
        if (resolved->key != "base64_image_3" || picture.layout != pexolin::Picture::Layout::GreyAlpha)
            std::abort();
        for (std::size_t i = 0; i < picture.pixels.size(); i += 2)
            if ((picture.pixels[i] != 0 && picture.pixels[i] != 255) || picture.pixels[i + 1] != 255)
                std::abort();
        checkPrintable(picture);
    }

    pexolin::Image downloaded { "http://127.0.0.1/picture", std::nullopt };
    auto fetched = pexolin::resolveTicketImage(
        downloaded, 0,
        [&](std::string const&, pexolin::HttpHeaders const&) -> std::expected<pexolin::FetchedResponse, pexolin::FetchError> {
            return pexolin::FetchedResponse { 200, {}, bytes, false };
        },
        nullptr);
    if (!fetched) {
        if (fetched.error().message != "Failed to load image")
            std::abort();
    } else {
        checkPrintable(fetched->picture);
    }

    if (pexolin::PictureBudget::process().inUse() != 0)
        std::abort();
    return 0;
}
