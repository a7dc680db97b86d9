#pragma once

#include "DeviceTurns.h"
#include "HttpFetch.h"
#include "PrinterReadiness.h"
#include "Records.h"
#include "Transports.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pexolin {

// Everything the bridge is built from. main() fills it with the fixed values and
// the build-time settings; tests build it on an ephemeral port with their own
// origins and transports.
struct BridgeConfig {
    std::string address { "127.0.0.1" };
    std::uint16_t port { 5173 };
    std::vector<std::string> allowedOrigins;
    std::uint16_t networkPrinterPort { 9100 };
    std::string defaultNetworkHost { "192.168.1.220" };
    // Bodies carry base64 images of several MB; this bound only protects the
    // process from a client that streams without end.
    std::size_t bodyLimit { 64 * 1024 * 1024 };
    // Connections open at once; more are closed as soon as they are accepted.
    // Bounds the descriptors, memory and threads a local program can tie up.
    std::size_t maxConnections { 512 };
    Transports transports;
    // How a print job asks its printer before the ticket, and the printers
    // found silent, shared by every job of this bridge.
    ReadinessCheck readiness = ReadinessCheck::standard();
    // The turns the jobs of this bridge take on each USB and serial printer.
    std::shared_ptr<DeviceTurns> deviceTurns = std::make_shared<DeviceTurns>();
    // Bounds on downloading a ticket's pictures.
    FetchLimits imageDownloads;
    // Lists attached USB printers; blocking (string descriptor reads may take seconds).
    std::function<UsbPrinterList()> listUsbPrinters;

    // 127.0.0.1:5173, the build-time allowed origins and the system's transports.
    static BridgeConfig fromBuildSettings();
};

}
