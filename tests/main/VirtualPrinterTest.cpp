// pexolin-virtual-printer as a developer runs it: a real process on an
// ephemeral loopback port, printed to by a real bridge.

#include "PreviewPng.h"

#include "TestBridge.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

// Passed on to the child, which so runs with the test's own environment.
extern char** environ;

using namespace pexolin;
using namespace pexolin::test;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The program under test, with its standard output on a pipe. Ended by its
// pid when the test is done.
class VirtualPrinter {
public:
    // Returns as soon as the process is spawned, not when it listens; the caller learns that from
    // the first line of output.
    explicit VirtualPrinter(fs::path const& out)
    {
        int pipeFds[2];
        // O_CLOEXEC closes both original ends in the child at exec. The copy that dup2 puts on
        // standard output does not inherit the flag, so the child keeps exactly that one.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        std::string const outText = out.string();
        // Port 0 leaves the choice to the system, so the real number has to be read from the
        // greeting.
        char const* argv[] = { PEXOLIN_VIRTUAL_PRINTER, "--port", "0", "--out", outText.c_str(), nullptr };
        // posix_spawn returns the error number itself, so any non-zero value is a failure.
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            throw std::runtime_error("cannot start " PEXOLIN_VIRTUAL_PRINTER);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        // The parent's write end was closed just above. If it stayed open, read would never report
        // the end of the output after the program exits.
        m_output = pipeFds[0];
    }

    // Waiting after the signal reaps the child and holds the test until it has ended, so a folder
    // declared before this object is removed after its writer is gone.
    ~VirtualPrinter()
    {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        ::close(m_output);
    }

    // The next line of standard output, waiting at most `timeout` for it.
    std::string line(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        // Fixed once, so output that arrives in pieces cannot stretch the total wait.
        auto const deadline = Clock::now() + timeout;
        while (true) {
            // The buffer is searched before reading, because one read may bring several lines.
            // With "a\nb\n" buffered, this call returns "a" and leaves "b\n" for the next.
            if (auto end = m_buffer.find('\n'); end != std::string::npos) {
                std::string text = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return text;
            }
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd ready { m_output, POLLIN, 0 };
            // The check for zero or less must come first: poll takes a negative time-out as no
            // limit. Failures come back as text, so the caller's match fails and prints the
            // reason.
            if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0)
                return "(no line within the time-out)";
            char chunk[4096];
            ssize_t const n = ::read(m_output, chunk, sizeof chunk);
            // 0 is the end of the output and -1 an error; both end the wait, and an unfinished
            // line stays in the buffer.
            if (n <= 0)
                return "(the program's output ended)";
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t m_pid {};
    int m_output { -1 };
    std::string m_buffer;
};

// A file that cannot be opened reads as an empty string, which then shows up as a mismatch in the
// caller.
std::string readFile(fs::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

// A new folder of its own for a test, deleted with everything in it when the object goes.
class ScratchFolder {
public:
    ScratchFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "pexolin-virtual-printer.XXXXXX").string();
        // mkdtemp replaces the six X in place, so it needs a writable buffer, and pattern holds
        // the real name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        m_path = pattern;
    }
    ~ScratchFolder() { fs::remove_all(m_path); }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

// Returns void because the ASSERT macros leave the function with a plain return. A failure here
// ends this function but not the calling test.
void sendRaw(std::uint16_t port, std::string const& bytes)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test process.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

}

TEST(VirtualPrinter, TicketsPrintedToItLandAsTheirPreview)
{
    ScratchFolder folder;
    // Declared after the folder and so destroyed before it, while the folder still exists.
    VirtualPrinter program(folder.path());
    std::smatch match;
    // Kept in a named string because match holds iterators into it and is read further down.
    std::string const greeting = program.line();
    ASSERT_TRUE(std::regex_search(greeting, match, std::regex(R"(listening on 127\.0\.0\.1:(\d+), pictures go to )"))) << greeting;
    auto const port = static_cast<std::uint16_t>(std::stoi(match[1]));

    auto config = testConfig();
    // The ticket names an address but no port, so the bridge takes the printer's port from here.
    config.networkPrinterPort = port;
    TestBridge bridge(config);
    HttpClient client(bridge.port());
    std::string const ticket = R"({"ticket_data":[{"type":"heading1","text":"Mesa 4","format":["center"]},)"
                               R"({"type":"listOrders","orders":[{"quantity":2,"text":"Café","price":1.5,"total":3,"description":["sin azúcar"]}]},)"
                               R"({"type":"qrCode","content":"17"}],"connection_type":"network","ip_address":"127.0.0.1"})";
    EXPECT_EQ(client.postJson("/print", ticket).body, R"({"status":"Printed successfully"})");

    // One line per job: the file, the bytes received and how tall the ticket is.
    std::string const job = program.line();
    ASSERT_TRUE(std::regex_match(job, match, std::regex(R"((.*/ticket-\d{8}T\d{6}\.\d{3}Z-1\.png): (\d+) bytes, (\d+) dots tall)"))) << job;
    auto const preview = client.postJson("/preview", ticket);
    ASSERT_EQ(preview.status, 200u);
    // The saved picture must equal the /preview answer for the same ticket byte for byte.
    EXPECT_EQ(readFile(match[1].str()), preview.body);
    auto const picture = decodePreviewPng({ reinterpret_cast<std::uint8_t const*>(preview.body.data()), preview.body.size() });
    ASSERT_TRUE(picture);
    EXPECT_EQ(match[3].str(), std::to_string(picture->height));

    // Bytes it cannot draw are kept, and the line says why.
    sendRaw(port, std::string("\x1b@Mesa\x10\x14\x01", 9));
    // ESC @ takes offsets 0 and 1 and "Mesa" 2 to 5, so DLE stands at 6, and 2 + 4 + 3 makes the 9
    // bytes reported. The number in the file name goes on to 2 although this job was not drawn.
    std::string const refused = program.line();
    ASSERT_TRUE(std::regex_match(refused, match,
        std::regex(R"((.*/ticket-\d{8}T\d{6}\.\d{3}Z-2\.bin): 9 bytes, not drawn: unknown command DLE 0x14 0x01 at offset 6)")))
        << refused;
    EXPECT_EQ(readFile(match[1].str()), std::string("\x1b@Mesa\x10\x14\x01", 9));
}

TEST(VirtualPrinter, RefusesBadOptions)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    std::vector<Case> const cases {
        { { "--port", "70000" }, "--port takes a number from 0 to 65535, not '70000'" },
        { { "--paper", "57" }, "--paper takes 80 or 58, not '57'" },
        { { "--listen", "0.0.0.0" }, "unrecognised option '--listen'" },
        { { "--out" }, "option '--out' needs a value" },
    };
    for (auto const& c : cases) {
        std::string command = PEXOLIN_VIRTUAL_PRINTER;
        // Single quotes make the shell pass an argument on unchanged; this holds as long as no
        // argument contains a single quote.
        for (auto const& argument : c.arguments)
            command += " '" + argument + "'";
        // popen captures standard output alone, so the error stream is joined to it.
        command += " 2>&1";
        std::FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char text[512] {};
        // One byte less than the array keeps a terminating zero after the text, which the failure
        // message below relies on.
        std::size_t const n = std::fread(text, 1, sizeof text - 1, pipe);
        int const status = ::pclose(pipe);
        EXPECT_NE(std::string(text, n).find(c.message), std::string::npos) << text;
        // pclose returns a wait status, from which the exit code has to be taken out.
        EXPECT_EQ(WEXITSTATUS(status), 2);
    }
}
