// Cold start of the desktop program: the time from starting the process to its first frame,
// and its resident memory once start-up has settled. Run through cold_start.sh, which builds
// the Release program and provides the display, the keyring session and an empty network.
//   velmorvpn_cold_start_benchmark [--baseline BARE] PROGRAM [RUNS] [SETTLE_MS]
// With a baseline (a bare window of the toolkit), each run starts both, one after the other and
// each first in turn, so a machine's changing load falls on both alike. Ends with one "summary"
// line per program.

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

double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

void report(const char *what, const std::vector<double> &values, const char *unit, std::optional<double> goal) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::printf("%-22s median %7.1f %s   min %7.1f   p90 %7.1f   max %7.1f", what, quantile(values, 0.5), unit, *low,
                quantile(values, 0.9), *high);
    if (goal) {
        std::printf("   (goal <= %.0f %s: %s)", *goal, unit, quantile(values, 0.5) <= *goal ? "met" : "NOT met");
    }
    std::printf("\n");
}

struct Series {
    std::string name;
    const char *path;
    std::vector<double> frames;
    std::vector<double> memory;
};

std::string baseName(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<Series> programs;
    int at = 1;
    if (argc > 2 && std::strcmp(argv[1], "--baseline") == 0) {
        programs.push_back({baseName(argv[2]), argv[2], {}, {}});
        at = 3;
    }
    if (argc <= at) {
        std::fputs("usage: velmorvpn_cold_start_benchmark [--baseline BARE] PROGRAM [RUNS] [SETTLE_MS]\n", stderr);
        return 2;
    }
    programs.insert(programs.begin(), Series{baseName(argv[at]), argv[at], {}, {}});
    const int runs = argc > at + 1 ? std::max(1, std::atoi(argv[at + 1])) : 15;
    const int settleMs = argc > at + 2 ? std::max(0, std::atoi(argv[at + 2])) : 3000;
    // One start of each first, not counted: it brings the program's files into the page cache, as
    // on a machine where it has run before.
    for (const Series &program : programs) {
        if (!once(program.path, 0)) {
            std::printf("%s failed to start\n", program.name.c_str());
            return 1;
        }
    }
    for (int i = 0; i < runs; ++i) {
        // Every other run the other goes first, so neither always starts right after the other ends.
        for (size_t k = 0; k < programs.size(); ++k) {
            Series &program = programs[i % 2 == 0 ? k : programs.size() - 1 - k];
            const auto sample = once(program.path, settleMs);
            if (!sample) {
                std::printf("%s failed in run %d\n", program.name.c_str(), i + 1);
                return 1;
            }
            program.frames.push_back(sample->firstFrameMs);
            program.memory.push_back(sample->rssMb);
        }
        std::printf("run %2d:", i + 1);
        for (const Series &program : programs) {
            std::printf("  %s first frame %7.1f ms, idle RSS %6.1f MiB", program.name.c_str(), program.frames.back(),
                        program.memory.back());
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("%d runs, %d ms to settle\n", runs, settleMs);
    for (size_t p = 0; p < programs.size(); ++p) {
        const Series &program = programs[p];
        std::printf("%s:\n", program.name.c_str());
        // The goals are the real program's; the baseline has none.
        report("start to first frame", program.frames, "ms", p == 0 ? std::optional<double>(300) : std::nullopt);
        report("idle RSS", program.memory, "MiB", p == 0 ? std::optional<double>(60) : std::nullopt);
    }
    for (const Series &program : programs) {
        std::printf("summary name=%s runs=%d frame_median_ms=%.1f frame_p90_ms=%.1f rss_median_mib=%.1f\n",
                    program.name.c_str(), runs, quantile(program.frames, 0.5), quantile(program.frames, 0.9),
                    quantile(program.memory, 0.5));
    }
    return 0;
}
