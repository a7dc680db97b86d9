#pragma once

// One window program per user session (Windows build only).

#include "Failure.h"

#include <chrono>
#include <expected>
#include <string>

namespace pexolin {

// The session's one instance of a window program, held from start until the
// program's window and everything it started have gone.
class SingleInstance {
public:
    enum class Start {
        // This process is the one instance now.
        Run,
        // Another instance runs and took the request to bring its window forward.
        HandedOver,
    };

    // Takes the instance named `mutexName`. When another process holds it,
    // asks that one's hidden window (class `windowClass`) to bring its window
    // to the front, allowing it the foreground this start was given; when it
    // does not take the request (it is ending, or not yet shown), waits up to
    // `wait` for it to let go (a holder that died counts as gone) and takes
    // the instance then. Fails with a description when it cannot.
    static std::expected<Start, Failure> take(wchar_t const* mutexName, wchar_t const* windowClass, std::chrono::milliseconds wait);

    // Lets the next start run; after this the process must not show a window.
    static void release();
};

}
