#include "CashDrawer.h"
#include "Handlers.h"

#include "Blocking.h"

namespace pexolin {

boost::asio::awaitable<StatusReply> handleOpenDrawer(DrawerRequest request, HandlerContext const& context)
{
    auto job = chooseDrawerJob(request, context.config.defaultNetworkHost, context.config.networkPrinterPort);
    if (!job)
        co_return StatusReply { drawerStatus(std::unexpected(job.error())) };

    // The device work blocks (connect, USB transfer): keep it off the server's threads.
    auto outcome = co_await runBlocking(context.blocking,
        [job = std::move(*job), transports = context.config.transports]() { return openDrawer(job, transports); });
    if (!outcome)
        co_return StatusReply { drawerStatus(std::unexpected(Failure("Failed to execute drawer command"))) };
    co_return StatusReply { drawerStatus(*outcome) };
}

}
