// Build tool: draws the sample table order as the preview draws it, for the
// README.
//
//   pexolin-sample-preview OUTPUT.png

#include "SampleTicket.h"
#include "TicketPreview.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: pexolin-sample-preview OUTPUT.png\n");
        return EXIT_FAILURE;
    }
    auto sample = pexolin::tableOrderSample();
    auto png = pexolin::previewTicket(sample.elements, std::move(sample.images), sample.maxLength, pexolin::PaperWidth::Mm80);
    if (!png) {
        std::fprintf(stderr, "pexolin-sample-preview: %s\n", png.error().message.c_str());
        return EXIT_FAILURE;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(png->data()), static_cast<std::streamsize>(png->size()));
    return out.good() ? EXIT_SUCCESS : EXIT_FAILURE;
}
