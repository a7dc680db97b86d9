#include "CashDrawer.h"
#include "Handlers.h"

#include "Blocking.h"

#include <memory>
#include <utility>

namespace pexolin {

boost::asio::awaitable<StatusReply> handleOpenDrawer(DrawerRequest request, HandlerContext const& context)
{
    auto job = chooseDrawerJob(request, context.config.defaultNetworkHost, context.config.networkPrinterPort);
    if (!job)
        co_return StatusReply { drawerStatus(std::unexpected(job.error())) };

    // The device work blocks (connect, USB transfer): keep it off the server's threads.
    // The job's state lives on the heap and the lambda holds only a pointer:
    // g++ 12 relocates coroutine lambda captures bitwise on this path, which
    // corrupts a captured std::string (its short-string buffer is self-referential).
    auto state = std::make_shared<std::pair<DrawerJob, Transports> const>(std::move(*job), context.config.transports);
    auto outcome = co_await runBlocking(context.blocking, [state] { return openDrawer(state->first, state->second); });
    if (!outcome)
        co_return StatusReply { drawerStatus(std::unexpected(Failure("Failed to execute drawer command"))) };
    co_return StatusReply { drawerStatus(*outcome) };
}

}
