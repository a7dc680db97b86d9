#include "Handlers.h"
#include "PrinterStatusQuery.h"

#include "Blocking.h"
#include "Replies.h"

#include <utility>

namespace pexolin {

boost::asio::awaitable<PrinterStatusReply> handlePrinterStatus(DrawerRequest request, HandlerContext const& context)
{
    auto target = chooseStatusTarget(request.connection_type, request.ip_address, request.vendor_id, request.product_id,
        context.config.defaultNetworkHost, context.config.networkPrinterPort);
    if (!target)
        co_return printerStatusReply(std::unexpected(target.error()));

    // The exchange blocks for up to a second per query: keep it off the
    // server's threads. The awaitable has a statement of its own: see runBlocking.
    auto pending = runBlocking(context.blocking,
        [target = std::move(*target), transports = context.config.transports] { return queryPrinterStatus(target, transports); });
    auto outcome = co_await std::move(pending);
    if (!outcome)
        co_return printerStatusReply(std::unexpected(Failure("Failed to execute status query")));
    co_return printerStatusReply(*outcome);
}

}
