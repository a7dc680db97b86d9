#include "CommandLine.h"

#include "Version.h"

#include <string>

namespace pexolin {

std::optional<int> handleCommandLine(int argc, char const* const* argv, ProgramInfo const& program, std::FILE* out, std::FILE* err)
{
    std::string const name(program.name);
    for (int i = 1; i < argc; ++i) {
        std::string_view const argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fprintf(out, "Usage: %s [--help | --version]\n%.*s", name.c_str(), static_cast<int>(program.summary.size()),
                program.summary.data());
            return 0;
        }
        if (argument == "--version" || argument == "-V") {
            std::fprintf(out, "%s %s\n", name.c_str(), productVersion);
            return 0;
        }
        // Everything else is refused rather than ignored: a till started with
        // a setting the program does not have would otherwise run without it,
        // and nobody would know.
        std::string const text(argument);
        if (argument.starts_with("-"))
            std::fprintf(err, "%s: unrecognised option '%s' (see %s --help)\n", name.c_str(), text.c_str(), name.c_str());
        else
            std::fprintf(err, "%s: unexpected argument '%s': the program takes no arguments (see %s --help)\n", name.c_str(), text.c_str(),
                name.c_str());
        return 2;
    }
    return std::nullopt;
}

}
