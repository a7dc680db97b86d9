#pragma once

// An attached USB printer as GET /usb-printers reports it. Member names are
// the JSON member names: they are a contract with the web application.

#include <cstdint>
#include <string>
#include <vector>

namespace pexolin {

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
