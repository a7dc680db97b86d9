#pragma once

#include "Records.h"

#include <expected>
#include <string>
#include <string_view>

namespace pexolin {

// Strict decoding of request bodies: unknown members are ignored at every
// level, a member given twice is refused, missing required members are
// refused, null means "not given" for optional members, integers must be
// plain JSON integers within range, and nothing but blanks may follow the
// document. The error is the reader's message, naming the first problem and
// ending in " at line L column C".
std::expected<PrintRequest, std::string> decodePrintRequest(std::string_view body);
std::expected<DrawerRequest, std::string> decodeDrawerRequest(std::string_view body);

// Compact JSON, members in declaration order.
std::string encodeJson(StatusReply const& reply);
std::string encodeJson(UsbPrinterList const& list);

}
