#pragma once

#include "DeviceError.h"
#include "PrinterSink.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pexolin {

using SinkResult = std::expected<std::unique_ptr<PrinterSink>, DeviceError>;

// The ways a job can reach a printer. The bridge is built with the system's
// transports; tests inject their own (for instance a network connector that
// records the host it was asked for and connects to a loopback fake instead).
// Every member is called on a blocking-pool thread and may block.
struct Transports {
    std::function<SinkResult(std::string const& host, std::uint16_t port, std::optional<std::chrono::milliseconds> connectTimeout)> openNetwork;
    std::function<SinkResult(std::uint16_t vendorId, std::uint16_t productId)> openUsb;
};

// The real transports of this platform.
Transports systemTransports();

}
