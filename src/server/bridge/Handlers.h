#pragma once

#include "BlockingPool.h"
#include "BridgeConfig.h"
#include "Records.h"

#include <boost/asio/awaitable.hpp>

namespace pexolin {

struct HandlerContext {
    BridgeConfig const& config;
    BlockingPool& blocking;
};

// Route handlers: decoded request in, reply out. They never refuse a request;
// every outcome is told inside the reply.
boost::asio::awaitable<StatusReply> handlePrint(PrintRequest request, HandlerContext const& context);
boost::asio::awaitable<StatusReply> handleOpenDrawer(DrawerRequest request, HandlerContext const& context);
boost::asio::awaitable<UsbPrinterList> handleUsbPrinters(HandlerContext const& context);

}
