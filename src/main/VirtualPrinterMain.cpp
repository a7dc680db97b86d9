// pexolin-virtual-printer: a network receipt printer on loopback that draws
// every job it receives as a PNG file, for developers without a printer.
//
// Each TCP connection is one job: its bytes, read until the client closes,
// are drawn by the preview interpreter into ticket-<time>-<n>.png in the
// output folder, and one line per job goes to standard output. A job that
// cannot be drawn keeps its bytes in ticket-<time>-<n>.bin and says why.

#include "EscPosInterpreter.h"
#include "PreviewPng.h"
#include "Version.h"
#include "VirtualPrinterSocket.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pexolin::PaperWidth;

constexpr char const* name = "pexolin-virtual-printer";

constexpr char const* usage = "Usage: pexolin-virtual-printer [--port PORT] [--out FOLDER] [--paper 80|58]\n"
                              "A network receipt printer on 127.0.0.1 that draws every ticket it receives as a\n"
                              "PNG file. Point a ticket at 127.0.0.1 as a network printer to see it. Each\n"
                              "connection is one job; one line per job goes to standard output.\n"
                              "\n"
                              "  --port PORT    TCP port on 127.0.0.1 (default 9100; 0 picks a free one)\n"
                              "  --out FOLDER   where ticket-<time>-<n>.png files go (default: the current folder)\n"
                              "  --paper 80|58  paper width in millimetres: 576 or 384 dots (default 80)\n"
                              "  -h, --help     show this help and exit\n"
                              "  -V, --version  show the version and exit\n";

// A job is one ticket: far below this. The bound keeps a runaway client from
// filling the disk or the memory.
constexpr std::size_t maxJobBytes = 64 * 1024 * 1024;
// A client that sends nothing for this long has its job ended with what came.
constexpr int idleMilliseconds = 30'000;

struct Options {
    std::uint16_t port { 9100 };
    fs::path out { "." };
    PaperWidth paper { PaperWidth::Mm80 };
};

int refuse(std::string const& message)
{
    std::fprintf(stderr, "%s: %s (see %s --help)\n", name, message.c_str(), name);
    return 2;
}

// Returns the exit status when the program must end at once.
std::optional<int> readOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view const argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (argument == "--version" || argument == "-V") {
            std::printf("%s %s\n", name, pexolin::productVersion);
            return 0;
        }
        if (argument != "--port" && argument != "--out" && argument != "--paper")
            return refuse("unrecognised option '" + std::string(argument) + "'");
        if (i + 1 == argc)
            return refuse("option '" + std::string(argument) + "' needs a value");
        std::string_view const value = argv[++i];
        if (argument == "--out") {
            options.out = fs::path(std::string(value));
            continue;
        }
        unsigned number = 0;
        auto const [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        bool const whole = error == std::errc {} && end == value.data() + value.size();
        if (argument == "--port") {
            if (!whole || number > 65535)
                return refuse("--port takes a number from 0 to 65535, not '" + std::string(value) + "'");
            options.port = static_cast<std::uint16_t>(number);
        } else {
            if (!whole || (number != 80 && number != 58))
                return refuse("--paper takes 80 or 58, not '" + std::string(value) + "'");
            options.paper = number == 58 ? PaperWidth::Mm58 : PaperWidth::Mm80;
        }
    }
    return std::nullopt;
}

// UTC with milliseconds, sortable and valid in file names on every system.
std::string timeStamp()
{
    auto const now = std::chrono::system_clock::now();
    auto const seconds = std::chrono::system_clock::to_time_t(now);
    auto const milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm const utc = pexolin::utcTime(seconds);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc);
    char withMilliseconds[48];
    std::snprintf(withMilliseconds, sizeof withMilliseconds, "%s.%03dZ", text, static_cast<int>(milliseconds));
    return withMilliseconds;
}

// Written beside its final name and renamed, so a watcher never sees half a file.
bool writeFile(fs::path const& path, std::span<std::uint8_t const> bytes)
{
    fs::path partial = path;
    partial += ".part";
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!file.good())
            return false;
    }
    std::error_code error;
    fs::rename(partial, path, error);
    return !error;
}

enum class JobEnd {
    Closed,
    Idle,
    TooLarge,
    Failed,
};

JobEnd receiveJob(pexolin::JobSocket job, std::vector<std::uint8_t>& bytes)
{
    using pexolin::Received;
    std::vector<std::uint8_t> chunk(64 * 1024);
    while (true) {
        std::size_t count = 0;
        switch (pexolin::receiveSome(job, chunk, count, idleMilliseconds)) {
        case Received::Closed:
            return JobEnd::Closed;
        case Received::Idle:
            return JobEnd::Idle;
        case Received::Failed:
            return JobEnd::Failed;
        case Received::Bytes:
            break;
        }
        if (bytes.size() + count > maxJobBytes)
            return JobEnd::TooLarge;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
    }
}

void runJob(pexolin::JobSocket job, unsigned number, Options const& options)
{
    std::vector<std::uint8_t> bytes;
    JobEnd const end = receiveJob(job, bytes);
    pexolin::closeJobSocket(job);
    char const* note = end == JobEnd::Idle ? " (the client sent nothing for 30 s; drawn as received)"
        : end == JobEnd::TooLarge          ? " (stopped at 64 MiB)"
        : end == JobEnd::Failed            ? " (the connection broke; drawn as received)"
                                           : "";

    std::string const stem = "ticket-" + timeStamp() + "-" + std::to_string(number);
    auto canvas = pexolin::drawEscPos(bytes, options.paper);
    if (canvas) {
        auto png = pexolin::encodePreviewPng(*canvas);
        fs::path const path = options.out / (stem + ".png");
        if (png && writeFile(path, *png)) {
            std::printf("%s: %zu bytes, %u dots tall%s\n", path.string().c_str(), bytes.size(), canvas->height, note);
            std::fflush(stdout);
            return;
        }
        std::fprintf(
            stderr, "%s: cannot write %s: %s\n", name, path.string().c_str(), png ? std::strerror(errno) : png.error().message.c_str());
        return;
    }
    // Nothing is lost: the bytes that could not be drawn are kept for a look
    // with a hex viewer.
    fs::path const path = options.out / (stem + ".bin");
    bool const kept = writeFile(path, bytes);
    std::printf("%s: %zu bytes, not drawn: %s%s\n", kept ? path.string().c_str() : stem.c_str(), bytes.size(),
        canvas.error().message.c_str(), note);
    std::fflush(stdout);
}

}

int main(int argc, char** argv)
{
    Options options;
    if (auto status = readOptions(argc, argv, options))
        return *status;
    std::error_code folderError;
    if (!fs::is_directory(options.out, folderError)) {
        std::fprintf(stderr, "%s: %s is not a folder\n", name, options.out.string().c_str());
        return EXIT_FAILURE;
    }

    // Loopback only, always: the program is a developer's tool and must not
    // take print jobs, or anything else, from the network.
    auto const listener = pexolin::listenOnLoopback(options.port);
    if (!listener) {
        std::fprintf(stderr, "%s: error binding to 127.0.0.1:%u: %s\n", name, options.port, listener.error().message.c_str());
        return EXIT_FAILURE;
    }
    std::printf("%s: listening on 127.0.0.1:%u, pictures go to %s\n", name, pexolin::listeningPort(*listener),
        fs::absolute(options.out).lexically_normal().string().c_str());
    std::fflush(stdout);

    // One job at a time, as a printer takes them: later connections wait in
    // the listen queue.
    for (unsigned number = 1;; ++number) {
        auto const client = pexolin::acceptJob(*listener);
        if (!client) {
            --number;
            continue;
        }
        runJob(*client, number, options);
    }
}
