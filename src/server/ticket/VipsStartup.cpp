#include "VipsStartup.h"

#include <string>

namespace pexolin {

namespace {

std::string trimmed(std::string message)
{
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return message;
}

void ignoreLogMessage(gchar const*, GLogLevelFlags, gchar const*, gpointer)
{
}

std::expected<void, DeviceError> startVips()
{
    // The program installs no log sink and writes nothing to the console of its
    // own; libvips would otherwise print a warning for every damaged picture a
    // client sends. Failures still reach the caller through vips' errors.
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
        ignoreLogMessage, nullptr);

    if (VIPS_INIT("pexolin") != 0) {
        std::string message = trimmed(vips_error_buffer());
        vips_error_clear();
        return std::unexpected(DeviceError::io("image library failed to start: " + message));
    }
    vips_cache_set_max(0);

    // Client bytes reach a loader only through the picture decoder, which
    // names its loader; still, nothing else in the process may open SVG, PDF,
    // HEIF, JPEG XL, OpenSlide or ImageMagick's other coders by sniffing.
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (char const* allowed : { "VipsForeignLoadJpegBuffer", "VipsForeignLoadNsgifBuffer", "VipsForeignLoadWebpBuffer",
             "VipsForeignLoadTiffBuffer", "VipsForeignLoadMagickBuffer" })
        vips_operation_block_set(allowed, FALSE);
    return {};
}

}

std::expected<void, DeviceError> ensureVipsStarted()
{
    // A function-local static is initialised exactly once, and concurrent
    // callers wait for that initialisation to finish.
    static std::expected<void, DeviceError> const started = startVips();
    return started;
}

DeviceError vipsError(vips::VError const& error)
{
    vips_error_clear();
    std::string message = trimmed(error.what());
    if (message.empty())
        message = "image could not be processed";
    return DeviceError::io(std::move(message));
}

}
