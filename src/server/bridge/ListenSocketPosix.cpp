/*
 * Marks descriptors close-on-exec and lets the listener reuse its address; only the second step
 * reports into `error`.
 */
#include "ListenSocket.h"

#include <boost/asio/socket_base.hpp>

#include <fcntl.h>

namespace pexolin {

void prepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error)
{
    keepFromChildren(acceptor.native_handle());
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
}

// Asio opens both listeners and accepted sockets without close-on-exec.
void keepFromChildren(boost::asio::ip::tcp::acceptor::native_handle_type handle)
{
    // F_SETFD replaces all descriptor flags, so the current ones are read first and kept.
    if (int flags = ::fcntl(handle, F_GETFD); flags >= 0)
        ::fcntl(handle, F_SETFD, flags | FD_CLOEXEC);
}

}
