#include "CashDrawer.h"
#include "Handlers.h"

#include "Blocking.h"
#include "PrinterChoice.h"
#include "Replies.h"

#include <utility>

namespace pexolin {

boost::asio::awaitable<StatusReply> handleOpenDrawer(DrawerRequest request, HandlerContext const& context)
{
    auto printer = choosePrinter(request.connection_type, request.ip_address, request.vendor_id, request.product_id,
        context.config.defaultNetworkHost, context.config.networkPrinterPort);
    if (!printer)
        co_return drawerReply(std::unexpected(printer.error()));

    // The device work blocks (connect, USB transfer): keep it off the server's
    // threads. The awaitable has a statement of its own: see runBlocking.
    auto pending = runBlocking(context.blocking,
        [printer = std::move(*printer), transports = context.config.transports] { return openDrawer(printer, transports); });
    auto outcome = co_await std::move(pending);
    if (!outcome)
        co_return drawerReply(std::unexpected(Failure("Failed to execute drawer command")));
    co_return drawerReply(*outcome);
}

}
