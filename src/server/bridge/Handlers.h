#pragma once

#include "BlockingPool.h"
#include "BridgeConfig.h"
#include "Records.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <variant>

namespace pexolin {

struct HandlerContext {
    BridgeConfig const& config;
    BlockingPool& blocking;
};

// Route handlers: decoded request in, reply out. They never refuse a request;
// every outcome is told inside the reply. The drawer and status handlers read
// their request before they return the awaitable, so it may go right after.
boost::asio::awaitable<StatusReply> handlePrint(PrintRequest request, HandlerContext const& context);
boost::asio::awaitable<StatusReply> handleOpenDrawer(DrawerRequest const& request, HandlerContext const& context);
boost::asio::awaitable<UsbPrinterList> handleUsbPrinters(HandlerContext const& context);
// Takes the drawer's body: it names a printer the same way.
boost::asio::awaitable<PrinterStatusReply> handlePrinterStatus(DrawerRequest const& request, HandlerContext const& context);

// The ticket drawn as a PNG, sent as image/png.
struct PreviewPicture {
    std::string png;
};
// A preview is the picture, or the status reply a print would have given.
using PreviewReply = std::variant<PreviewPicture, StatusReply>;
// Takes the print body (its connection members are not used) and the query of
// the request target, where "paper=58" asks for 58 mm paper instead of 80 mm.
boost::asio::awaitable<PreviewReply> handlePreview(PrintRequest request, std::string_view query, HandlerContext const& context);

}
