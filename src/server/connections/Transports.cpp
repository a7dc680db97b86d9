#include "Transports.h"

namespace pexolin {

Transports systemTransports()
{
    Transports transports;
    transports.openNetwork = [](std::string const&, std::uint16_t, std::optional<std::chrono::milliseconds>) -> SinkResult {
        return std::unexpected(DeviceError::io("network transport not built yet"));
    };
    transports.openUsb = [](std::uint16_t, std::uint16_t) -> SinkResult {
        return std::unexpected(DeviceError::io("USB transport not built yet"));
    };
    return transports;
}

}
