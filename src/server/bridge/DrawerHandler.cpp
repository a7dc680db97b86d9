#include "Handlers.h"

namespace pexolin {

boost::asio::awaitable<StatusReply> handleOpenDrawer(DrawerRequest, HandlerContext const&)
{
    co_return StatusReply { "Failed to open drawer: the drawer route is not built yet" };
}

}
