/*
 * Builds a printer record by moving both texts in; an empty string still counts as present.
 */
#include "InstalledPrinters.h"

#include <utility>

namespace pexolin {

std::optional<WindowsPrinter> installedPrinterFrom(std::optional<std::string> name, std::optional<std::string> driverName)
{
    if (!name || !driverName)
        return std::nullopt;
    return WindowsPrinter { std::move(*name), std::move(*driverName) };
}

}
