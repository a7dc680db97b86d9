#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

namespace pexolin {

// What a program says about itself on --help and --version.
struct ProgramInfo {
    std::string_view name;    // as installed: "pexolin-bridge"
    std::string_view summary; // the --help text after the usage line, ending in a newline
};

// Reads the command line of a program whose only options are --help and
// --version (-h and -V). Returns the exit status when the program must end at
// once: 0 after printing the help or the version to `out`, 2 after writing one
// line naming a bad option or an unexpected argument to `err`. Returns nothing
// when the program should run.
std::optional<int> handleCommandLine(int argc, char const* const* argv, ProgramInfo const& program, std::FILE* out, std::FILE* err);

}
