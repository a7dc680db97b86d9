#include "Handlers.h"

#include "Blocking.h"

namespace pexolin {

boost::asio::awaitable<UsbPrinterList> handleUsbPrinters(HandlerContext const& context)
{
    if (!context.config.listUsbPrinters)
        co_return UsbPrinterList {};
    // Each string descriptor request may take seconds: run the listing on the
    // blocking pool so a slow device never holds a server thread. A listing
    // that throws is answered like one that found nothing.
    auto list = co_await runBlocking(context.blocking, context.config.listUsbPrinters);
    co_return list ? std::move(*list) : UsbPrinterList {};
}

}
