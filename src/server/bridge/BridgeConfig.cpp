#include "BridgeConfig.h"
#include "BuildSettings.h"

namespace pexolin {

BridgeConfig BridgeConfig::fromBuildSettings()
{
    BridgeConfig config;
    config.allowedOrigins = buildAllowedOrigins();
    config.transports = systemTransports();
    return config;
}

}
