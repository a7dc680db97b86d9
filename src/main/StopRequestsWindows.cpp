#include "StopRequests.h"

#include "TrayIconWindows.h"

#include <boost/asio/post.hpp>

#include <windows.h>

#include <atomic>
#include <mutex>

namespace pexolin {

namespace {

std::mutex requestLock;
boost::asio::io_context* requestIo { nullptr };
std::function<void()> requestStop;
std::atomic<bool> requested { false };

void requestStopOnce()
{
    std::lock_guard lock(requestLock);
    if (requestIo && !requested.exchange(true))
        boost::asio::post(*requestIo, requestStop);
}

// Runs on a thread the system creates for the console event.
BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    requestStopOnce();
    // After these three, returning lets Windows end the process at once:
    // wait instead, until main() has stopped the bridge and exits (which ends
    // this thread too). Windows itself ends the wait after about 5 seconds.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

}

void callOnStopRequest(boost::asio::io_context& io, std::function<void()> stop)
{
    std::lock_guard lock(requestLock);
    requestIo = &io;
    requestStop = std::move(stop);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    // The icon's "Quit" stops the bridge like Ctrl-C does.
    showTrayIcon(requestStopOnce);
}

}
