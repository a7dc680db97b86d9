#pragma once

// The JSON documents that cross the bridge's HTTP interface. Member names are
// the JSON member names: they are a contract with the hosted web application.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pexolin {

struct Order {
    std::string text;
    std::uint32_t quantity {};
    double price {};
    double total {};
    std::vector<std::string> description;
};

struct NewLine { };

struct Image {
    std::optional<std::string> url;
    std::optional<std::string> base64_data;
};

struct Heading1 {
    std::string text;
    std::optional<std::vector<std::string>> format;
};

struct Heading2 {
    std::string text;
    std::optional<std::vector<std::string>> format;
};

struct Text {
    std::string text;
    std::optional<std::vector<std::string>> format;
};

struct ListOrders {
    std::vector<Order> orders;
};

struct QrCode {
    std::string content;
};

// Tagged by the JSON member "type"; the alternatives keep the declared order.
using TicketElement = std::variant<NewLine, Image, Heading1, Heading2, Text, ListOrders, QrCode>;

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

struct UsbPrinter {
    std::uint8_t bus_number {};
    std::uint8_t device_address {};
    std::string vendor_id;
    std::string product_id;
    std::string manufacturer;
    std::string product;
    std::string serial_number;
};

struct UsbPrinterList {
    std::vector<UsbPrinter> printers;
};

}
