#pragma once

// Where a program's few lines of its own go.

#include <string_view>

namespace pexolin {

// Windows programs here are built without a console of their own, so that one
// started at login puts no console window on the till's screen. When such a
// program is started from a console (a technician's --help, --version, or a
// refusal), this attaches it to that console so its lines still appear there;
// standard handles the parent already gave it (pipes, files) are kept.
// Elsewhere it does nothing. Call first thing in main().
void attachToParentConsole();

// Tells why the program cannot run: one line "program: message" on standard
// error, or, for a Windows program started without a console or redirected
// output (the Run key, a shortcut), a message box, the place such programs
// tell their user.
void reportFatal(std::string_view program, std::string_view message);

}
