#include "Handlers.h"

namespace pexolin {

boost::asio::awaitable<UsbPrinterList> handleUsbPrinters(HandlerContext const&)
{
    co_return UsbPrinterList {};
}

}
