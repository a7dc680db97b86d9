#pragma once

#include "DeviceError.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pexolin {

// One printer installed in the system's print spooler. `Name` is what the
// spooler opens it by (on Windows the WMI `Win32_Printer.Name`, here the CUPS
// queue name); `DriverName` is listed for diagnosis and decides nothing.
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
