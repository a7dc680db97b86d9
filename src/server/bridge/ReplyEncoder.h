#pragma once

#include "Records.h"

#include <string>

namespace pexolin {

// Compact JSON, members in declaration order.
std::string encodeJson(StatusReply const& reply);
std::string encodeJson(UsbPrinterList const& list);
std::string encodeJson(PrinterStatusReply const& reply);

}
