#pragma once

// The elements a ticket is made of, as the web application posts them. Member
// names are the JSON member names: they are a contract with the application.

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

}
