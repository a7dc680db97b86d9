#include "CashDrawer.h"
#include "Handlers.h"
#include "PrinterStatusQuery.h"

#include "Blocking.h"
#include "PrinterChoice.h"
#include "PrinterReadiness.h"
#include "Replies.h"

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace pexolin {

namespace {

// The device our own jobs take turns on, by the USB device it belongs to;
// none for a network printer, which serves several connections.
std::optional<std::string> exclusiveDevice(PrinterAddress const& printer)
{
    if (auto const* usb = std::get_if<UsbPrinterAddress>(&printer))
        return usbPrinterKey(usb->vendorId, usb->productId);
    return std::nullopt;
}

std::optional<std::string> exclusiveDevice(StatusTarget const& target)
{
    if (auto const* usb = std::get_if<UsbPrinterAddress>(&target))
        return usbPrinterKey(usb->vendorId, usb->productId);
    if (auto const* serial = std::get_if<SerialPrinterAddress>(&target))
        return usbPrinterKey(serial->vendorId, serial->productId);
    return std::nullopt;
}

// The drawer pulse and the status query have one shape: the device named by
// the request, a short blocking exchange with it off the server's threads, and
// the outcome in the route's words. A request that names no usable device gets
// the choice's failure without any device being touched.
template<typename Reply, typename Target, typename Outcome>
boost::asio::awaitable<Reply> exchangeWithDevice(std::expected<Target, Failure> target,
    Outcome (*exchange)(Target const&, Transports const&), Reply (*reply)(Outcome const&), Task task, HandlerContext const& context)
{
    if (!target)
        co_return reply(std::unexpected(target.error()));
    // A USB printer (or its serial port) serves one of our jobs at a time.
    std::optional<DeviceTurns::Turn> turn;
    if (auto const device = exclusiveDevice(*target)) {
        turn.emplace(context.config.deviceTurns->take(*device));
        auto waiting = turn->wait();
        co_await std::move(waiting);
    }
    // The awaitable has a statement of its own: see runBlocking.
    auto pending = runBlocking(context.blocking,
        [target = std::move(*target), exchange, transports = context.config.transports] { return exchange(target, transports); });
    auto outcome = co_await std::move(pending);
    if (!outcome)
        co_return reply(std::unexpected(executeFailure(task)));
    co_return reply(*outcome);
}

}

boost::asio::awaitable<StatusReply> handleOpenDrawer(DrawerRequest const& request, HandlerContext const& context)
{
    auto printer = choosePrinter(request.connection_type, request.ip_address, request.vendor_id, request.product_id,
        context.config.defaultNetworkHost, context.config.networkPrinterPort);
    return exchangeWithDevice(std::move(printer), openDrawer, drawerReply, Task::DrawerCommand, context);
}

boost::asio::awaitable<PrinterStatusReply> handlePrinterStatus(DrawerRequest const& request, HandlerContext const& context)
{
    auto target = chooseStatusTarget(request.connection_type, request.ip_address, request.vendor_id, request.product_id,
        context.config.defaultNetworkHost, context.config.networkPrinterPort);
    return exchangeWithDevice(std::move(target), queryPrinterStatus, printerStatusReply, Task::StatusQuery, context);
}

}
