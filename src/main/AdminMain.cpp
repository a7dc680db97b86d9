// pexolin-admin: the print bridge on the runtime's worker threads and the
// desktop window on the main thread. The process lives as long as the window.

#include "AdminStartup.h"
#include "CommandLine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr pexolin::ProgramInfo program {
    "pexolin-admin",
    "Opens the Pexolin Admin window (the administration web application, full\n"
    "screen) and runs the print bridge on 127.0.0.1:5173 beside it, until the window\n"
    "closes. It needs a graphical display (DISPLAY or WAYLAND_DISPLAY); without one,\n"
    "run pexolin-bridge for the print bridge alone.\n"
    "\n"
    "      --window webkit   show the window with WebKitGTK (the default)\n"
    "      --window browser  show the window in a Chromium-based browser (chromium,\n"
    "                        google-chrome or microsoft-edge, found on PATH) in app\n"
    "                        mode, with a profile of its own under ~/.cache/pexolin-admin\n"
    "  -h, --help            show this help and exit\n"
    "  -V, --version         show the version and exit\n",
};

// A windowed program has no console of its own: it writes only when it cannot
// run at all, or runs without its bridge, and then one line where the session
// keeps its programs' output (a terminal, the journal).
[[noreturn]] void fatal(char const* message, int status)
{
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::_Exit(status);
}

// Takes --window out of the command line (the rest goes to the options both
// programs share). Returns the exit status when the program must end at once.
std::optional<int> takeWindowOption(std::vector<char*>& arguments, pexolin::ShellOptions& options)
{
    for (auto it = arguments.begin() + 1; it != arguments.end();) {
        std::string_view const argument = *it;
        std::string_view value;
        if (argument == "--window") {
            if (it + 1 == arguments.end()) {
                std::fprintf(stderr, "%.*s: option '--window' needs a value: webkit or browser\n", static_cast<int>(program.name.size()),
                    program.name.data());
                return 2;
            }
            value = *(it + 1);
            it = arguments.erase(it, it + 2);
        } else if (argument.starts_with("--window=")) {
            value = argument.substr(std::strlen("--window="));
            it = arguments.erase(it);
        } else {
            ++it;
            continue;
        }
        if (value == "webkit") {
            options.backend = pexolin::WindowBackend::WebKitGtk;
        } else if (value == "browser") {
            options.backend = pexolin::WindowBackend::Browser;
        } else {
            std::string const text(value);
            std::fprintf(stderr, "%.*s: unknown window '%s': use webkit or browser\n", static_cast<int>(program.name.size()),
                program.name.data(), text.c_str());
            return 2;
        }
    }
    return std::nullopt;
}

#ifdef PEXOLIN_TEST_BUILD
// Test builds only: switches for the browser that a product never passes
// (--no-sandbox, needed as root; address-space overrides), blank-separated.
void addTestBrowserArguments(pexolin::ShellOptions& options)
{
    char const* text = std::getenv("PEXOLIN_TEST_BROWSER_ARGUMENTS");
    if (!text)
        return;
    std::istringstream words(text);
    for (std::string word; words >> word;)
        options.browserArguments.push_back(word);
}
#endif

}

int main(int argc, char** argv)
{
    pexolin::AdminStart start;
    std::vector<char*> arguments(argv, argv + argc);
    if (auto status = takeWindowOption(arguments, start.window))
        return *status;
    if (auto status = pexolin::handleCommandLine(static_cast<int>(arguments.size()), arguments.data(), program, stdout, stderr))
        return *status;
#ifdef PEXOLIN_TEST_BUILD
    addTestBrowserArguments(start.window);
#endif
    start.fatal = [](std::string const& message, int status) { fatal(message.c_str(), status); };
    start.warn = [](std::string const& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    };
    // What the window had to mend while it ran (a browser started again, a
    // message dropped) goes where the session keeps its programs' output.
    start.window.log = [](std::string const& line) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.name.size()), program.name.data(), line.c_str());
        std::fflush(stderr);
    };
    std::_Exit(pexolin::runAdmin(start));
}
