// Start-up of pexolin-admin (the test build, whose page frames
// http://localhost:3000): from spawning the process to
//  - the bridge's first accepted connection on 127.0.0.1:5173, and
//  - the page's first paint, observed as the frame's request for the
//    administration app, which the page issues while rendering its first frame
//    (the loading overlay and title bar are in the same render).
// Run under tests/desktop/with-xvfb.sh: bench/README.md has the command.

#include "StandInRequest.h"

#include "LoopbackListen.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using pexolin::test::listenOn;

bool bridgeAccepts()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(5173);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool const ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

struct Startup {
    double bridgeSeconds { -1 };
    double frameSeconds { -1 };
};

// One start of the program, bounded to 20 s.
std::optional<Startup> measureOnce(char const* exe, int standIn)
{
    Startup result;
    pid_t pid;
    char* argv[] = { const_cast<char*>(exe), nullptr };
    auto const start = Clock::now();
    if (posix_spawn(&pid, exe, nullptr, nullptr, argv, environ) != 0)
        return std::nullopt;
    auto const seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

    while ((result.bridgeSeconds < 0 || result.frameSeconds < 0) && seconds() < 20) {
        if (result.bridgeSeconds < 0 && bridgeAccepts())
            result.bridgeSeconds = seconds();
        auto request = pexolin::bench::acceptRequest(standIn, 1);
        if (!request)
            continue;
        if (!request->head.empty()) {
            if (result.frameSeconds < 0 && request->head.starts_with("GET /?isWebview=true"))
                result.frameSeconds = seconds();
            static char const reply[] = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
            (void)!::send(request->client, reply, sizeof reply - 1, MSG_NOSIGNAL);
        }
        ::close(request->client);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // Let the web view's helper processes go before the next start.
    ::usleep(300'000);
    if (result.bridgeSeconds < 0 || result.frameSeconds < 0)
        return std::nullopt;
    return result;
}

char const* g_exe = nullptr;
int g_standIn = -1;

void run(benchmark::State& state, double Startup::*field)
{
    for (auto _ : state) {
        auto once = measureOnce(g_exe, g_standIn);
        if (!once) {
            state.SkipWithError("pexolin-admin did not start within 20 s");
            return;
        }
        state.SetIterationTime((*once).*field);
    }
}

void BM_StartToBridgeAccept(benchmark::State& state)
{
    run(state, &Startup::bridgeSeconds);
}
void BM_StartToFirstPaint(benchmark::State& state)
{
    run(state, &Startup::frameSeconds);
}

BENCHMARK(BM_StartToBridgeAccept)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond)->DisplayAggregatesOnly();
BENCHMARK(BM_StartToFirstPaint)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond)->DisplayAggregatesOnly();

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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
