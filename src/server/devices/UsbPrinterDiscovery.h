#pragma once

#include "UsbAccess.h"
#include "UsbPrinter.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace pexolin {

// Lists the attached USB printers with a fresh USB context of its own. Blocking:
// each string-descriptor request may take up to 3 s. Never fails: when the USB
// stack cannot start or list its devices the list is empty.
UsbPrinterList listUsbPrinters();

// The same over a given USB access, in the order the access lists the devices.
UsbPrinterList listUsbPrinters(UsbAccess& access);

// Decodes UTF-16LE text (the body of a string descriptor) to UTF-8. Empty when
// the bytes are not valid UTF-16: an odd count or an unpaired surrogate.
std::optional<std::string> decodeUtf16Le(std::span<std::uint8_t const> bytes);

}
