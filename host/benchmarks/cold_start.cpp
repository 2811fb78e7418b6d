// Cold start of the desktop program: the time from starting the process to its first frame,
// and its resident memory once start-up has settled. Run through cold_start.sh, which builds
// the Release program and provides the display, the keyring session and an empty network.
//   velmorvpn_cold_start_benchmark PROGRAM [RUNS] [SETTLE_MS]

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
    double firstFrameMs;
    double rssMb;
};

long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// VmRSS of a process in MiB.
std::optional<double> residentMb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
        }
    }
    return std::nullopt;
}

void endProcess(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        ::usleep(20000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::optional<Sample> once(const char *program, int settleMs) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return std::nullopt;
    }
    const long long started = nowNs();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::setenv("VELMORVPN_REPORT_FIRST_FRAME", "1", 1);
        ::execl(program, program, static_cast<char *>(nullptr));
        std::perror("exec");
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    if (pid < 0) {
        ::close(pipeFds[0]);
        return std::nullopt;
    }
    std::string output;
    long long frame = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (frame == 0 && Clock::now() < deadline) {
        pollfd fd{pipeFds[0], POLLIN, 0};
        if (::poll(&fd, 1, 100) > 0) {
            char buffer[256];
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            output.append(buffer, static_cast<size_t>(n));
            const auto at = output.find("first-frame ");
            if (at != std::string::npos && output.find('\n', at) != std::string::npos) {
                frame = std::atoll(output.c_str() + at + 12);
            }
        }
    }
    ::close(pipeFds[0]);
    if (frame == 0) {
        std::fprintf(stderr, "no first frame within 30 s\n");
        endProcess(pid);
        return std::nullopt;
    }
    ::usleep(static_cast<useconds_t>(settleMs) * 1000);
    const auto rss = residentMb(pid);
    endProcess(pid);
    if (!rss) {
        std::fprintf(stderr, "the program ended before its memory was read\n");
        return std::nullopt;
    }
    return Sample{static_cast<double>(frame - started) / 1e6, *rss};
}

void report(const char *what, std::vector<double> values, const char *unit, double goal) {
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) { return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5)]; };
    std::printf("%-22s median %7.1f %s   min %7.1f   p90 %7.1f   max %7.1f   (goal <= %.0f %s: %s)\n", what,
                at(0.5), unit, values.front(), at(0.9), values.back(), goal, unit, at(0.5) <= goal ? "met" : "NOT met");
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fputs("usage: velmorvpn_cold_start_benchmark PROGRAM [RUNS] [SETTLE_MS]\n", stderr);
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    const int settleMs = argc > 3 ? std::max(0, std::atoi(argv[3])) : 3000;
    // One start first, not counted: it brings the program's files into the page cache, as on a
    // machine where it has run before.
    if (!once(argv[1], 0)) {
        return 1;
    }
    std::vector<double> frames;
    std::vector<double> memory;
    for (int i = 0; i < runs; ++i) {
        const auto sample = once(argv[1], settleMs);
        if (!sample) {
            return 1;
        }
        std::printf("run %2d: first frame %7.1f ms, idle RSS %6.1f MiB\n", i + 1, sample->firstFrameMs, sample->rssMb);
        std::fflush(stdout);
        frames.push_back(sample->firstFrameMs);
        memory.push_back(sample->rssMb);
    }
    std::printf("%d runs, %d ms to settle\n", runs, settleMs);
    report("start to first frame", frames, "ms", 300);
    report("idle RSS", memory, "MiB", 60);
    return 0;
}
