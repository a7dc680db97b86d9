/*
 * Builds a fixed ticket in memory, with no file or network access: a list of elements and the logo
 * they refer to. The logo's dots are computed from simple shapes, then stored in the image map
 * under the same URL that the Image element carries, which ties the two together.
 */
#include "SampleTicket.h"

#include <cmath>

namespace pexolin {

namespace {

// A 144 × 72 grey logo: a ring with a bar through it beside three stripes.
Picture sampleLogo()
{
    Picture logo;
    logo.width = 144;
    logo.height = 72;
    logo.layout = Picture::Layout::GreyAlpha;
    // Filling both channels with 255 gives opaque white. The loop then writes the grey byte alone,
    // so alpha stays 255 throughout.
    logo.pixels.assign(static_cast<std::size_t>(logo.width) * logo.height * 2, 255);
    for (std::uint32_t y = 0; y < logo.height; ++y) {
        for (std::uint32_t x = 0; x < logo.width; ++x) {
            double const dx = static_cast<double>(x) - 36.0;
            double const dy = static_cast<double>(y) - 36.0;
            double const r = std::sqrt(dx * dx + dy * dy);
            bool const ring = r >= 24 && r <= 33;
            bool const bar = x >= 20 && x < 52 && y >= 32 && y < 40;
            // The last condition slants the right ends: the stripes reach x = 131 at y = 12 but x
            // = 116 at y = 59.
            bool const stripes = x >= 80 && x < 136 && ((y >= 12 && y < 22) || (y >= 31 && y < 41) || (y >= 50 && y < 60))
                && x < 136 - (y / 3);
            std::uint8_t* pixel = logo.pixels.data() + (static_cast<std::size_t>(y) * logo.width + x) * 2;
            pixel[0] = (ring || bar || stripes) ? 0 : 255;
        }
    }
    return logo;
}

using Format = std::vector<std::string>;

}

SampleTicket tableOrderSample()
{
    SampleTicket sample;
    // At 12 dots a character, 48 characters fill the 576 dots of 80 mm paper.
    sample.maxLength = 48;
    // The total is plain text, not a computed sum: 3 + 4.8 + 6.4 = 14.20, so it has to change
    // together with the orders.
    sample.elements = {
        Image { sampleLogoUrl, std::nullopt },
        Heading2 { "Mesa 4", Format { "center", "bold" } },
        Text { "Pedido 17 · Camarero: Ana", Format { "center" } },
        NewLine {},
        ListOrders { {
            Order { "Café con leche", 2, 1.5, 3, { "uno sin azúcar" } },
            Order { "Tostada con tomate y jamón ibérico de bellota", 1, 4.8, 4.8, {} },
            Order { "Zumo de naranja", 2, 3.2, 6.4, { "sin hielo" } },
        } },
        Text { "Total: 14.20€", Format { "bold", "underline" } },
        NewLine {},
        Text { "Pague desde su móvil:", Format { "center" } },
        QrCode { "https://admin.pexolin.app/pedido/17" },
        NewLine {},
        Heading1 { "¡Gracias!", Format { "center" } },
    };
    sample.images.emplace(sampleLogoUrl, sampleLogo());
    return sample;
}

}
