#pragma once

// The ticket the tests and benchmarks print when any ordinary ticket will do:
// a table order as the web application sends one. The table in large type,
// centred; the order number in bold; one order line with a description; a
// blank line; the order's QR code. Laid out 32 columns wide, the size of a
// 58 mm roll.

#include "TicketElements.h"

#include <string>
#include <string_view>
#include <vector>

namespace pexolin::test {

// The elements as JSON, without the surrounding brackets, so a test can add
// its own elements (a picture) before or after them.
inline constexpr std::string_view tableOrderElementsJson
    = R"({"type":"heading1","text":"Mesa 4","format":["center"]},)"
      R"({"type":"text","text":"Pedido 17","format":["bold"]},)"
      R"({"type":"listOrders","orders":[{"quantity":2,"text":"Café","price":1.5,"total":3,"description":["sin azúcar"]}]},)"
      R"({"type":"newLine"},{"type":"qrCode","content":"17"})";

// A whole POST /print body for the ticket; `printer` holds the members that
// name the printer, e.g. R"("connection_type":"network","ip_address":"127.0.0.1")".
inline std::string tableOrderRequest(std::string_view printer)
{
    return R"({"ticket_data":[)" + std::string(tableOrderElementsJson) + "]," + std::string(printer) + R"(,"max_length":32})";
}

// The same elements, decoded.
inline std::vector<TicketElement> tableOrderElements()
{
    return {
        Heading1 { "Mesa 4", std::vector<std::string> { "center" } },
        Text { "Pedido 17", std::vector<std::string> { "bold" } },
        ListOrders { { Order { "Café", 2, 1.5, 3, { "sin azúcar" } } } },
        NewLine {},
        QrCode { "17" },
    };
}

}
