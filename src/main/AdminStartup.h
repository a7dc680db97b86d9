#pragma once

// What pexolin-admin does on every system once its command line is read: the
// runtime, the print bridge beside the window, the shell's configuration, the
// window and its loop. Each system's main() adds only what differs: where lines
// go, one instance per session and a tray icon on Windows, the engine choice
// on Linux.

#include "Shell.h"

#include <functional>
#include <string>

namespace pexolin {

struct AdminStart {
    // The engine, the browser's test switches, and where the window's log goes.
    ShellOptions window;
    // Ends the program with `message` where its user looks, and `status`.
    std::function<void(std::string const& message, int status)> fatal;
    // Says why tickets will not print although the window runs.
    std::function<void(std::string const& line)> warn;
    // Told of the window once it runs, and of nullptr once it has closed, so
    // another thread (a tray icon's Quit) can reach it.
    std::function<void(Window*)> running;
};

// Runs pexolin-admin; returns the exit status once the window has closed. The
// caller ends the process then, bridge and running printer jobs with it,
// without waiting for the runtime's threads.
int runAdmin(AdminStart const& start);

}
