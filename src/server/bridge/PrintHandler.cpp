#include "Handlers.h"

namespace pexolin {

boost::asio::awaitable<StatusReply> handlePrint(PrintRequest, HandlerContext const&)
{
    co_return StatusReply { "Failed to print: printing is not built yet" };
}

}
