#pragma once

// Text conversions for the Windows platform files (built on Windows only):
// the API speaks UTF-16, the bridge UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

namespace pexolin {

std::wstring toWide(std::string_view text);
std::string toUtf8(std::wstring_view text);

// The system's message for a Win32 or Winsock error code, in UTF-8 without the
// trailing line break; "error N" when the system has no text for it.
std::string systemErrorText(std::uint32_t code);

}
