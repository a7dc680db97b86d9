#pragma once

#include "DeviceError.h"
#include "PrinterSink.h"

#include <expected>
#include <string>

namespace pexolin {

// The document name every spooler job carries.
inline constexpr char const* spoolerJobName = "Pexolin Print Job";

// Sends the bytes, unchanged, as one RAW job named spoolerJobName to the
// installed printer with this exact name. Blocking; opens and closes its own
// connection to the spooler. Implemented once per platform (SpoolerCups.cpp,
// SpoolerWindows.cpp), the only place that talks to the spooler's C API.
//
// Failures (I/O kind): "Failed to open printer: " + the name when the printer
// does not exist or cannot be opened, "Failed to start print job", "Failed to
// start page", "Failed to write to printer" (also when fewer bytes than given
// were accepted).
std::expected<void, DeviceError> submitRawJob(std::string const& printerName, Bytes data);

}
