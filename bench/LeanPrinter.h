#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace pexolin::bench {

// The printer stands in a process of its own with one thread that takes one
// connection after the other and discards its bytes (answering status queries), so that the figures are
// the bridge's and not a test fixture's (the recording fake printer of the
// tests starts a thread per connection).
struct LeanPrinter {
    // Whether status queries get an answer; many adapters never give one.
    enum class Status {
        Answered,
        Unanswered,
    };

    pid_t pid {};
    std::uint16_t port {};

    static LeanPrinter start(Status status = Status::Answered)
    {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, SOMAXCONN) != 0)
            std::abort();
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        LeanPrinter printer { ::fork(), ntohs(address.sin_port) };
        if (printer.pid == 0) {
            // Bounded: the child ends by itself when the benchmark is long gone.
            auto const deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
            char buffer[65536];
            while (std::chrono::steady_clock::now() < deadline) {
                pollfd ready { listener, POLLIN, 0 };
                if (::poll(&ready, 1, 1000) <= 0)
                    continue;
                int fd = ::accept(listener, nullptr, nullptr);
                if (fd < 0)
                    continue;
                // Discards everything but answers each status query (DLE EOT n)
                // at once with a status byte: online, nothing wrong.
                for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
                    char answers[sizeof buffer / 2];
                    std::size_t count = 0;
                    for (ssize_t i = 0; i + 1 < n; ++i)
                        if (buffer[i] == 0x10 && buffer[i + 1] == 0x04)
                            answers[count++] = 0x12;
                    if (status == Status::Answered && count > 0 && ::write(fd, answers, count) < 0)
                        break;
                }
                ::close(fd);
            }
            ::_exit(0);
        }
        ::close(listener);
        return printer;
    }

    ~LeanPrinter()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

}
