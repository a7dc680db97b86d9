// The two windows of pexolin-admin side by side (the test build, whose page
// frames http://localhost:3000): WebKitGTK, the default, and the browser
// window (--window browser, Debian's Chromium over the DevTools pipe).
//  - BM_StartToPageShown: from spawning the program to the page's request for
//    the framed application, which the page makes while rendering its first frame.
//  - BM_RetryOverlayPss: the proportional set size of the whole process tree
//    (the program, its web view or browser and all their helpers) once the page
//    shows its retry overlay: the stand-in never answers, so the page's 15 s
//    time-out has passed. Reported as the counter pss_MiB.
// Run under tests/desktop/with-xvfb.sh:
//   tests/desktop/with-xvfb.sh build/release/bench/pexolin-bench-window build/release/src/main/pexolin-admin-test

#include "StandInRequest.h"

#include "LoopbackListen.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using pexolin::test::listenOn;

char const* g_exe = nullptr;
int g_standIn = -1;
std::string g_cache;

// Every process descended from `root`, itself included.
std::vector<int> processTree(int root)
{
    std::map<int, std::vector<int>> children;
    if (DIR* proc = ::opendir("/proc")) {
        while (auto* entry = ::readdir(proc)) {
            int const pid = std::atoi(entry->d_name);
            if (pid <= 0)
                continue;
            std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
            std::string line;
            if (!std::getline(stat, line))
                continue;
            // The parent's pid is the second field after the parenthesised name.
            auto const close = line.rfind(')');
            std::istringstream fields(line.substr(close + 2));
            char state;
            int parent;
            if (fields >> state >> parent)
                children[parent].push_back(pid);
        }
        ::closedir(proc);
    }
    std::vector<int> tree { root };
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (int child : children[tree[i]])
            tree.push_back(child);
    return tree;
}

double pssMiB(int root)
{
    long kib = 0;
    for (int pid : processTree(root)) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);) {
            if (line.starts_with("Pss:")) {
                kib += std::atol(line.c_str() + 4);
                break;
            }
        }
    }
    return kib / 1024.0;
}

struct Run {
    double pageShownSeconds { -1 };
    double pss { -1 };
};

// One start of the program, bounded to 60 s. The stand-in takes the frame's
// request and never answers it; with `untilOverlay` the run lasts until the
// page's 15 s time-out has shown the retry overlay, and measures the tree then.
std::optional<Run> measureOnce(bool browser, bool untilOverlay)
{
    std::vector<std::string> arguments { g_exe };
    if (browser) {
        arguments.push_back("--window");
        arguments.push_back("browser");
    }
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        environment.emplace_back(*e);
    environment.push_back("XDG_CACHE_HOME=" + g_cache);
    if (::getuid() == 0)
        environment.push_back("PEXOLIN_TEST_BROWSER_ARGUMENTS=--no-sandbox --test-type");
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    Run result;
    pid_t pid;
    auto const startedAt = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto const start = Clock::now();
    if (posix_spawn(&pid, g_exe, nullptr, nullptr, argv.data(), envp.data()) != 0)
        return std::nullopt;
    auto const seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

    std::vector<int> held;
    while (seconds() < 60) {
        if (result.pageShownSeconds >= 0 && (!untilOverlay || seconds() > result.pageShownSeconds + 17))
            break;
        auto request = pexolin::bench::acceptRequest(g_standIn, 50);
        if (!request)
            continue;
        // A browser of an earlier run may still retry its unanswered
        // request: only a frame address made after this start counts.
        auto const stamp = request->head.find("&_t=");
        if (result.pageShownSeconds < 0 && request->head.starts_with("GET /?isWebview=true") && stamp != std::string::npos
            && std::strtoll(request->head.c_str() + stamp + 4, nullptr, 10) >= startedAt)
            result.pageShownSeconds = seconds();
        held.push_back(request->client); // never answered
    }
    if (untilOverlay && result.pageShownSeconds >= 0)
        result.pss = pssMiB(pid);
    for (int client : held)
        ::close(client);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // Let the helper processes go before the next start.
    ::usleep(500'000);
    if (result.pageShownSeconds < 0)
        return std::nullopt;
    return result;
}

void BM_StartToPageShown(benchmark::State& state)
{
    bool const browser = state.range(0) == 1;
    state.SetLabel(browser ? "browser" : "webkitgtk");
    for (auto _ : state) {
        auto once = measureOnce(browser, false);
        if (!once) {
            state.SkipWithError("pexolin-admin did not show its page within 60 s");
            return;
        }
        state.SetIterationTime(once->pageShownSeconds);
    }
}

void BM_RetryOverlayPss(benchmark::State& state)
{
    bool const browser = state.range(0) == 1;
    state.SetLabel(browser ? "browser" : "webkitgtk");
    double pss = 0;
    for (auto _ : state) {
        auto once = measureOnce(browser, true);
        if (!once) {
            state.SkipWithError("pexolin-admin did not show its page within 60 s");
            return;
        }
        pss = once->pss;
        state.SetIterationTime(once->pageShownSeconds);
    }
    state.counters["pss_MiB"] = pss;
}

// 0: WebKitGTK (the floor), 1: the browser window.
BENCHMARK(BM_StartToPageShown)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RetryOverlayPss)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PEXOLIN_ADMIN_TEST_EXECUTABLE (under with-xvfb.sh)\n", argv[0]);
        return 2;
    }
    g_exe = argv[1];
    g_standIn = listenOn(3000);
    if (g_standIn < 0) {
        std::fprintf(stderr, "127.0.0.1:3000 is taken\n");
        return 1;
    }
    char cache[] = "/tmp/pexolin-bench-window.XXXXXX";
    if (!::mkdtemp(cache)) {
        std::fprintf(stderr, "cannot create a profile directory\n");
        return 1;
    }
    g_cache = cache;
    // A first start makes the browser's profile, as a till's first start does.
    (void)measureOnce(true, false);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(g_cache, ignored);
    return 0;
}
