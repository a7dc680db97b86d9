#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>

namespace pexolin {

// Calls `stop` once, on one of `io`'s threads, when the system asks the
// program to end: SIGINT or SIGTERM on POSIX; Ctrl-C, Ctrl-Break, closing the
// console window, logoff or shutdown on Windows. For the last three Windows
// ends the process soon after asking, so the request waits there (a few
// seconds at most) while main() finishes its clean stop. Call once, before
// io runs out of work.
void callOnStopRequest(boost::asio::io_context& io, std::function<void()> stop);

}
