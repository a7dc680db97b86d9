#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace pexolin {

// The socket options that differ between systems, in one place per system.
// Both are called from the thread that owns the acceptor or socket.

// Sets the listener's options before it binds. The port is the bridge's and
// nobody else's: on Linux, SO_REUSEADDR only lets a restarted bridge bind
// past its old connections in TIME_WAIT; on Windows the same option would let
// another process bind the port too, so there the listener takes it
// exclusively (SO_EXCLUSIVEADDRUSE). Failures come back in `error`.
void prepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error);

// Child processes (the window's web processes) must not inherit the listener
// or a client connection: they would keep the port or a client waiting after
// the bridge has let go of them. Best effort: a failure leaves the socket as
// it was.
void keepFromChildren(boost::asio::ip::tcp::acceptor::native_handle_type handle);

}
