/*
 * Runs handleCommandLine over a table of argument lists and checks the optional exit status it
 * returns and the exact text it writes to each of two streams. A row's arguments go through run,
 * which lends the function two temporary files and then reads them back with drain. A row without
 * a status expects the call to give no exit code and to write nothing, which here is the case of
 * no arguments.
 */
#include "CommandLine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace pexolin;

namespace {

constexpr ProgramInfo program { "pexolin-test", "Does nothing.\n" };

struct Outcome {
    std::optional<int> status;
    std::string out;
    std::string err;
};

std::string drain(std::FILE* file)
{
    // The function has just written here, so the position is at the end; C also requires a
    // reposition between writing and reading one stream.
    std::rewind(file);
    std::string text;
    // An int can hold EOF apart from the byte 0xFF; a char could not.
    for (int c; (c = std::fgetc(file)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(file);
    return text;
}

Outcome run(std::vector<char const*> arguments)
{
    // Fills the argv[0] place, so the row's own arguments start at index 1 as they do in main.
    arguments.insert(arguments.begin(), "pexolin-test");
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    auto status = handleCommandLine(static_cast<int>(arguments.size()), arguments.data(), program, out, err);
    return { status, drain(out), drain(err) };
}

}

TEST(CommandLine, AnswersHelpAndVersionAndRefusesTheRest)
{
    std::string const help = "Usage: pexolin-test [--help | --version]\nDoes nothing.\n";
    // The version comes from CMake's project version, as the build passes it.
    std::string const version = std::string("pexolin-test ") + PEXOLIN_PROJECT_VERSION + "\n";
    struct Case {
        std::vector<char const*> arguments;
        std::optional<int> status;
        std::string out;
        std::string err;
    } const cases[] = {
        { {}, std::nullopt, "", "" },
        { { "--help" }, 0, help, "" },
        { { "-h" }, 0, help, "" },
        { { "--version" }, 0, version, "" },
        { { "-V" }, 0, version, "" },
        // The first argument decides.
        { { "--version", "--bogus" }, 0, version, "" },
        { { "--port=9000" }, 2, "", "pexolin-test: unrecognised option '--port=9000' (see pexolin-test --help)\n" },
        { { "--help=yes" }, 2, "", "pexolin-test: unrecognised option '--help=yes' (see pexolin-test --help)\n" },
        { { "-" }, 2, "", "pexolin-test: unrecognised option '-' (see pexolin-test --help)\n" },
        { { "9000" }, 2, "", "pexolin-test: unexpected argument '9000': the program takes no arguments (see pexolin-test --help)\n" },
    };
    for (auto const& c : cases) {
        // front() on an empty vector is undefined, so the row without arguments gets a name of its
        // own.
        std::string const name = c.arguments.empty() ? "(none)" : c.arguments.front();
        auto outcome = run(c.arguments);
        EXPECT_EQ(outcome.status, c.status) << name;
        EXPECT_EQ(outcome.out, c.out) << name;
        EXPECT_EQ(outcome.err, c.err) << name;
    }
}
