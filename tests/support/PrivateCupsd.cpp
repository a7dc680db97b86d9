/*
 * Runs a throwaway cupsd and drives it with CUPS' own command-line tools. start() builds the
 * directory and both configuration files, spawns the scheduler and polls its socket; only then
 * does it set CUPS_SERVER, so that libcups calls in this process reach the same scheduler. Queue
 * changes go through run(), which spawns a tool, waits for it with a limit and turns its log into
 * the error text, while job queries call libcups directly. The root directory, socket path and pid
 * are filled in as start() advances, and the destructor undoes whatever was reached, which also
 * cleans up after a failed start.
 */
#include "PrivateCupsd.h"

#include <cups/cups.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <spawn.h>

extern char** environ;

#ifndef PEXOLIN_CUPSD_PROGRAM
#    define PEXOLIN_CUPSD_PROGRAM "/usr/sbin/cupsd"
#endif
#ifndef PEXOLIN_LPADMIN_PROGRAM
// The directory of this path also supplies cupsaccept and cupsreject, so a build that overrides it
// needs all three programs side by side.
#    define PEXOLIN_LPADMIN_PROGRAM "/usr/sbin/lpadmin"
#endif

namespace pexolin::test {

namespace {

using namespace std::chrono_literals;

// Children get this process's environment without the umockdev preload (the
// scheduler must see the real /dev and /sys) and with our scheduler's socket.
std::vector<std::string> childEnvironment(std::string const& socket)
{
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view const variable(*entry);
        // The "=" belongs to each prefix, so a variable whose name is merely longer is kept. An
        // inherited CUPS_SERVER is dropped here because the new one is appended below, and a child
        // must not find two.
        if (variable.starts_with("LD_PRELOAD=") || variable.starts_with("UMOCKDEV_DIR=") || variable.starts_with("CUPS_SERVER="))
            continue;
        variables.emplace_back(variable);
    }
    variables.push_back("CUPS_SERVER=" + socket);
    return variables;
}

// Builds the null-terminated array that posix_spawn takes for arguments and environment. The
// pointers lead into `strings`, which must outlive the result and stay unmodified.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (auto& text : strings)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Starts `program`, a full path since PATH is not searched, without waiting for it. The caller
// owns the returned pid and has to reap it.
std::expected<pid_t, std::string> spawn(
    std::string const& program, std::vector<std::string> arguments, std::string const& socket, std::string const& log)
{
    // By convention argv[0] is the program itself. It goes in before pointers() runs, as inserting
    // later would invalidate the pointers.
    arguments.insert(arguments.begin(), program);
    auto environment = childEnvironment(socket);
    auto argv = pointers(arguments);
    auto envp = pointers(environment);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order they were added: stdout is already the log by now, so stderr
    // joins it there.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    int const error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno.
    if (error != 0)
        return std::unexpected("cannot start " + program + ": " + std::strerror(error));
    return pid;
}

// Waits for the child, at most `limit`; kills it when it takes longer.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t const done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        if (done < 0)
            return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // An empty result covers both a time-out and a failed waitpid; otherwise the value is the raw
    // wait status, still to be decoded with WIFEXITED and its kin. The blocking waitpid after
    // SIGKILL collects the child, so no zombie stays behind.
    return std::nullopt;
}

// Tries a real connection, since a socket file can exist without anyone listening on it.
bool socketAnswers(std::string const& path)
{
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bool const connected = ::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// A file that is missing or cannot be opened reads as empty text, so an error message can join
// logs that may not exist yet.
std::string readFile(std::string const& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The temporary stream closes at the end of the statement, so the text is written out before a
// child is spawned to read it.
void writeFile(std::string const& path, std::string const& text)
{
    std::ofstream(path) << text;
}

// Passes the job's bytes through unchanged and reports the make and model.
std::string passThroughPpd(std::string const& makeAndModel)
{
    // The cupsFilter2 line maps the raw type to itself at cost 0, and its "-" means that no filter
    // program runs. Sizes are in points: 226 / 72 * 25.4 is about 80 mm, the roll's width.
    // `makeAndModel` goes in unescaped, so it must not contain a double quote.
    return "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n*LanguageVersion: English\n"
           "*LanguageEncoding: ISOLatin1\n*PCFileName: \"PASSTHRU.PPD\"\n*Manufacturer: \"Test\"\n"
           "*Product: \"(Pass-through)\"\n*ModelName: \""
        + makeAndModel + "\"\n*ShortNickName: \"" + makeAndModel + "\"\n*NickName: \"" + makeAndModel + "\"\n"
        + "*PSVersion: \"(3010.000) 0\"\n*LanguageLevel: \"3\"\n*ColorDevice: False\n*DefaultColorSpace: Gray\n"
          "*FileSystem: False\n*Throughput: \"1\"\n*TTRasterizer: Type42\n*cupsVersion: 2.4\n"
          "*cupsFilter2: \"application/vnd.cups-raw application/vnd.cups-raw 0 -\"\n"
          "*OpenUI *PageSize/Media Size: PickOne\n*OrderDependency: 10 AnySetup *PageSize\n*DefaultPageSize: Roll80\n"
          "*PageSize Roll80/80mm roll: \"\"\n*CloseUI: *PageSize\n*DefaultPageRegion: Roll80\n*DefaultImageableArea: Roll80\n"
          "*ImageableArea Roll80: \"0 0 226 841\"\n*DefaultPaperDimension: Roll80\n*PaperDimension Roll80: \"226 841\"\n";
}

}

std::expected<std::unique_ptr<PrivateCupsd>, std::string> PrivateCupsd::start()
{
    std::unique_ptr<PrivateCupsd> cupsd(new PrivateCupsd);
    // mkdtemp replaces the X's in place, hence a modifiable string.
    auto pattern = (std::filesystem::temp_directory_path() / "pexolin-cupsd-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
    // Set as soon as the directory exists: from here on each early return destroys `cupsd`, whose
    // destructor removes it.
    cupsd->m_root = pattern;
    auto const& root = cupsd->m_root;
    // The backends run as the scheduler's unprivileged user and must reach the spool.
    ::chmod(root.c_str(), 0755);
    for (char const* directory : { "etc", "etc/ppd", "state", "cache", "spool", "log", "ppd" })
        std::filesystem::create_directories(root + "/" + directory);
    std::filesystem::create_directories(root + "/tmp");
    ::chmod((root + "/tmp").c_str(), 01777);
    cupsd->m_socket = root + "/cups.sock";

    writeFile(root + "/etc/cups-files.conf",
        "ServerRoot " + root + "/etc\nStateDir " + root + "/state\nCacheDir " + root + "/cache\n" + "RequestRoot " + root
            + "/spool\nTempDir " + root + "/tmp\nAccessLog " + root + "/log/access_log\n" + "ErrorLog " + root + "/log/error_log\nPageLog "
            + root + "/log/page_log\n" + "DataDir /usr/share/cups\nServerBin /usr/lib/cups\nSystemGroup root\n");
    // The policy's single limit covers all operations and asks for no authentication, which lets
    // lpadmin work without a password prompt.
    writeFile(root + "/etc/cupsd.conf",
        "LogLevel warn\nListen " + cupsd->m_socket + "\nBrowsing No\nDefaultAuthType None\nWebInterface No\n"
            + "<Location />\n  Order allow,deny\n  Allow from @LOCAL\n</Location>\n"
            + "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");

    // "-f" keeps cupsd in the foreground, so the spawned pid is the scheduler itself and can be
    // watched and signalled.
    auto pid = spawn(PEXOLIN_CUPSD_PROGRAM, { "-f", "-c", root + "/etc/cupsd.conf", "-s", root + "/etc/cups-files.conf" }, cupsd->m_socket,
        root + "/log/stdout");
    if (!pid)
        return std::unexpected(pid.error());
    cupsd->m_pid = *pid;

    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (!socketAnswers(cupsd->m_socket)) {
        int status = 0;
        if (::waitpid(cupsd->m_pid, &status, WNOHANG) == cupsd->m_pid) {
            // The child is already reaped and its pid may be reused, so the destructor must not
            // signal it. The logs are read into the message before the directory goes.
            cupsd->m_pid = -1;
            return std::unexpected("cupsd exited: " + readFile(root + "/log/stdout") + readFile(root + "/log/error_log"));
        }
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected("cupsd did not answer within 10 s");
        std::this_thread::sleep_for(20ms);
    }

    ::setenv("CUPS_SERVER", cupsd->m_socket.c_str(), 1);
    // libcups remembers the server per thread; forget what this one knew.
    cupsSetServer(nullptr);
    return cupsd;
}

PrivateCupsd::~PrivateCupsd()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        // Waiting comes before the removal below, so that cupsd no longer writes into the
        // directory while it is deleted.
        if (!reap(m_pid, 5s))
            m_pid = -1;
    }
    ::unsetenv("CUPS_SERVER");
    cupsSetServer(nullptr);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!m_root.empty())
        std::filesystem::remove_all(m_root, ignored);
}

std::string PrivateCupsd::socketDevice(std::uint16_t port)
{
    return "socket://127.0.0.1:" + std::to_string(port) + "/?snmp=false";
}

std::expected<void, std::string> PrivateCupsd::run(std::string const& program, std::initializer_list<std::string> arguments) const
{
    // Clients append to one log, so a failure message also carries the output of earlier commands.
    auto const log = m_root + "/log/clients";
    auto pid = spawn(program, arguments, m_socket, log);
    if (!pid)
        return std::unexpected(pid.error());
    auto const status = reap(*pid, 10s);
    if (!status)
        return std::unexpected(program + " did not finish within 10 s");
    // Death by a signal counts as failure too; the exit code is meaningful only after WIFEXITED.
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return std::unexpected(program + " failed: " + readFile(log));
    return {};
}

std::expected<void, std::string> PrivateCupsd::addQueue(
    std::string const& name, std::string const& deviceUri, std::optional<std::string> const& makeAndModel)
{
    // The position of "-E" matters: after "-p" it enables the queue and accepts jobs, before it
    // lpadmin would read it as a request for encryption.
    if (!makeAndModel)
        return run(PEXOLIN_LPADMIN_PROGRAM, { "-p", name, "-E", "-v", deviceUri });
    auto const ppd = m_root + "/ppd/" + name + ".ppd";
    writeFile(ppd, passThroughPpd(*makeAndModel));
    return run(PEXOLIN_LPADMIN_PROGRAM, { "-p", name, "-E", "-v", deviceUri, "-P", ppd });
}

std::expected<void, std::string> PrivateCupsd::removeQueue(std::string const& name)
{
    return run(PEXOLIN_LPADMIN_PROGRAM, { "-x", name });
}

std::expected<void, std::string> PrivateCupsd::setAccepting(std::string const& name, bool accepting)
{
    // cupsaccept and cupsreject live next to lpadmin.
    auto const program = std::filesystem::path(PEXOLIN_LPADMIN_PROGRAM).parent_path() / (accepting ? "cupsaccept" : "cupsreject");
    return run(program.string(), { name });
}

std::size_t PrivateCupsd::jobCount(std::string const& queue) const
{
    cups_job_t* jobs = nullptr;
    // The 0 asks for all users' jobs, not just this user's. A failed query returns a negative
    // count, which ends up as 0 and looks like an empty queue.
    int const count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
    cupsFreeJobs(count, jobs);
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

std::optional<std::string> PrivateCupsd::lastJobTitle(std::string const& queue) const
{
    cups_job_t* jobs = nullptr;
    int const count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
    std::optional<std::string> title;
    int newest = 0;
    for (int i = 0; i < count; ++i) {
        // Picks the highest id, whatever order the jobs come in: ids 3, 7, 5 yield the title of 7.
        // Jobs without a title are passed over.
        if (jobs[i].id > newest && jobs[i].title) {
            newest = jobs[i].id;
            // Copies the text, which cupsFreeJobs is about to release.
            title = jobs[i].title;
        }
    }
    cupsFreeJobs(count, jobs);
    return title;
}

}
