/*
 * Starts from the header's defaults, then fills in the allowed origins, the system's transports
 * and the USB listing.
 */
#include "BridgeConfig.h"
#include "BuildSettings.h"
#include "UsbPrinterDiscovery.h"

namespace pexolin {

BridgeConfig BridgeConfig::fromBuildSettings()
{
    BridgeConfig config;
    config.allowedOrigins = buildAllowedOrigins();
    config.transports = systemTransports();
    config.listUsbPrinters = [] { return pexolin::listUsbPrinters(); };
    return config;
}

}
