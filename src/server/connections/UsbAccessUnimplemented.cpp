// USB access where the bridge has no USB stack yet (Windows: SetupAPI +
// WinUSB is still to come). Every session fails with a message that says so:
// a USB print then fails, and the job falls back to a serial port or the
// spooler; the printer list comes back empty. The reason is written to the
// console once, so whoever looks at the bridge's output knows why the list
// is empty.
#include "UsbAccess.h"

#include <cstdio>
#include <mutex>

namespace pexolin {

namespace {
constexpr char const* unsupported = "USB printers are not supported by this build of the bridge yet";
}

std::expected<std::unique_ptr<UsbAccess>, DeviceError> UsbAccess::system()
{
    static std::once_flag logged;
    std::call_once(logged, [] {
        std::fprintf(stderr, "pexolin-bridge: %s; USB printer lists stay empty and USB prints fall back to serial ports "
                             "and the spooler\n", unsupported);
        std::fflush(stderr);
    });
    return std::unexpected(DeviceError::io(unsupported));
}

}
