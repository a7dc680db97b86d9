#include "ProgramOutput.h"

#include <cstdio>

namespace pexolin {

// A POSIX program always has its session's standard handles (a terminal, the
// journal, /dev/null): nothing to attach.
void attachToParentConsole()
{
}

void reportFatal(std::string_view program, std::string_view message)
{
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(program.size()), program.data(), static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
}

}
