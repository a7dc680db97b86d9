#pragma once

#include "Failure.h"
#include "Records.h"

#include <cstddef>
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
std::expected<PrintRequest, Failure> decodePrintRequest(std::string_view body);
std::expected<DrawerRequest, Failure> decodeDrawerRequest(std::string_view body);

// The same, parsing inside `body` itself so that a body of many megabytes is
// not copied: its bytes are overwritten, and it is worth nothing afterwards.
// Cheapest when its capacity leaves jsonScanPadding bytes after the text.
std::expected<PrintRequest, Failure> decodePrintRequestInPlace(std::string& body);
std::expected<DrawerRequest, Failure> decodeDrawerRequestInPlace(std::string& body);

// Spare capacity the in-place reader needs after the text.
inline constexpr std::size_t jsonScanPadding = 64;

}
