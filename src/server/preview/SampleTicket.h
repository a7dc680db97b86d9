#pragma once

#include "TicketElements.h"
#include "TicketImageMap.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pexolin {

// A table order as a restaurant prints it: logo, table, waiter, orders with
// notes, total, QR code and thanks. The logo is drawn in code and sits in the
// map under `logoUrl`, as the print handler would have left it. Shown in the
// README and measured by the tests.
struct SampleTicket {
    std::vector<TicketElement> elements;
    TicketImageMap images;
    std::uint64_t maxLength {};
};

inline constexpr char const* sampleLogoUrl = "https://admin.pexolin.app/logo.png";

SampleTicket tableOrderSample();

}
