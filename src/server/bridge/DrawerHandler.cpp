#include "CashDrawer.h"
#include "Handlers.h"

#include "Blocking.h"

#include <utility>

namespace pexolin {

boost::asio::awaitable<StatusReply> handleOpenDrawer(DrawerRequest request, HandlerContext const& context)
{
    auto job = chooseDrawerJob(request, context.config.defaultNetworkHost, context.config.networkPrinterPort);
    if (!job)
        co_return StatusReply { drawerStatus(std::unexpected(job.error())) };

    // The device work blocks (connect, USB transfer): keep it off the server's threads.
    // The awaitable is made in a statement of its own, not inside the co_await
    // expression: g++ 12 destroys the temporaries of a co_await expression
    // (here the job argument) twice, which freed the job's captures twice.
    auto pending = runBlocking(context.blocking, [job = std::move(*job), transports = context.config.transports] {
        return openDrawer(job, transports);
    });
    auto outcome = co_await std::move(pending);
    if (!outcome)
        co_return StatusReply { drawerStatus(std::unexpected(Failure("Failed to execute drawer command"))) };
    co_return StatusReply { drawerStatus(*outcome) };
}

}
