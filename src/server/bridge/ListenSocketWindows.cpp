#include "ListenSocket.h"

#include <boost/asio/detail/socket_option.hpp>

#include <winsock2.h>

namespace pexolin {

void prepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error)
{
    // A second bridge then fails to bind with WSAEACCES instead of sharing
    // the port and taking half of the tills' requests.
    using ExclusiveAddressUse = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(ExclusiveAddressUse(true), error);
}

// Sockets are not inherited on Windows unless a child is created with
// handle inheritance on; still, say so on the handle, which costs nothing.
void keepFromChildren(boost::asio::ip::tcp::acceptor::native_handle_type handle)
{
    SOCKET const socket = handle;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

}
