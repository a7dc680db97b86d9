/*
 * Waits on the io_context for one SIGINT or SIGTERM; the handler holds the shared signal set,
 * because destroying it would cancel the wait.
 */
#include "StopRequests.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <memory>

namespace pexolin {

void callOnStopRequest(boost::asio::io_context& io, std::function<void()> stop)
{
    auto signals = std::make_shared<boost::asio::signal_set>(io, SIGINT, SIGTERM);
    signals->async_wait([signals, stop = std::move(stop)](boost::system::error_code const& error, int) {
        if (!error)
            stop();
    });
}

}
