#pragma once

// The part of the WMI printer listing that reads the answers (Windows build
// only), apart from COM, so tests can hand it the values WMI may give.

#include "InstalledPrinters.h"

#include <windows.h>

#include <oleauto.h>

#include <optional>
#include <string>

namespace pexolin {

// A property value as text: only a non-null BSTR is text (null, empty and
// numeric values are not), converted to UTF-8.
std::optional<std::string> textOfVariant(VARIANT const& value);

// The printer a Win32_Printer object describes, from its Name and DriverName
// values; none unless both are text.
std::optional<WindowsPrinter> printerFromProperties(VARIANT const& name, VARIANT const& driverName);

}
