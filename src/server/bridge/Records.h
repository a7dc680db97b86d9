#pragma once

// The requests and replies that cross the bridge's HTTP interface. Member
// names are the JSON member names: they are a contract with the hosted web
// application, and so are those of the ticket elements and the USB printer
// list, which live with the ticket and with discovery.

#include "TicketElements.h"
#include "UsbPrinter.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pexolin {

struct PrintRequest {
    std::vector<TicketElement> ticket_data;
    std::string connection_type;
    std::optional<std::string> ip_address;
    std::optional<std::uint16_t> vendor_id;
    std::optional<std::uint16_t> product_id;
    std::optional<std::uint64_t> max_length;
};

struct DrawerRequest {
    std::string connection_type;
    std::optional<std::string> ip_address;
    std::optional<std::uint16_t> vendor_id;
    std::optional<std::uint16_t> product_id;
};

struct StatusReply {
    std::string status;
};

// What the printer said of itself; members in reply order.
struct PrinterState {
    bool online {};
    bool cover_open {};
    std::string paper;                // "ok", "near_end", "out"
    std::optional<std::string> error; // null, "mechanical", "autocutter", "unrecoverable", "auto_recoverable"
    std::string drawer_sensor;        // "high", "low"
};

// Reply of POST /printer-status: `status` first, then the state's members,
// present only when the status was read.
struct PrinterStatusReply {
    std::string status;
    std::optional<PrinterState> state;
};

}
