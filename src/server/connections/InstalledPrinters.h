#pragma once

#include "DeviceError.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pexolin {

// One printer installed in the system's print spooler. The type keeps the
// name it has on Windows, where the list is WMI's Win32_Printer, and the CUPS
// list (SpoolerCups.cpp) reuses it as it is: the fields are the same two
// texts. `Name` is what the spooler opens it by (the WMI `Win32_Printer.Name`,
// the CUPS queue name); `DriverName` is listed for diagnosis and decides nothing.
struct WindowsPrinter {
    std::string Name;
    std::string DriverName;

    bool operator==(WindowsPrinter const&) const = default;
};

// A listed object becomes a printer only when both properties hold text; an
// object missing either (a null driver, a queue without make and model) is
// skipped rather than listed half-filled.
std::optional<WindowsPrinter> installedPrinterFrom(std::optional<std::string> name, std::optional<std::string> driverName);

// The installed printers in the order the system lists them; empty is not an
// error. The error's text reaches no client, the fallback replaces it.
std::expected<std::vector<WindowsPrinter>, DeviceError> listInstalledPrinters();

}
