// Runs the real binary: flags, seed file, start-up and shutdown on a signal.

#include "backend_fixture.h"

#include "routes.h"

#include <QByteArray>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace velmor::local_backend::testing {
namespace {

using namespace std::chrono_literals;

// Outcome of one run of the backend. A death by signal is folded into the code as 128 plus the
// signal number, so SIGTERM (15) gives 143 and cannot be mistaken for a clean 0.
struct Exit {
    int code = -1; // -1: still running when the test gave up on it
    std::string stderrText;
};

// Owns one child process and the read end of a pipe attached to its stderr. The child is reaped
// exactly once: by wait() when it exits in time, otherwise by the destructor.
class Process {
public:
    explicit Process(const std::vector<std::string> &args) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) {
            throw std::runtime_error("no pipe");
        }
        // Only async-signal-safe calls between fork and exec: the test process has threads.
        std::vector<char *> argv{const_cast<char *>(LOCAL_BACKEND_BINARY)};
        // The pointers borrow from args, which outlives the fork. The list is built before fork
        // because allocating memory in the child is not async-signal-safe.
        for (const auto &arg : args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        // execv finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // The pipe end is duplicated onto stderr before the originals are closed below; the
            // duplicate stays open across exec.
            dup2(pipeFds[1], STDERR_FILENO);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            close(pipeFds[0]);
            close(pipeFds[1]);
            execv(LOCAL_BACKEND_BINARY, argv.data());
            // Reached only if execv failed. _exit skips the exit handlers and buffered output
            // inherited from the test process, and 127 differs from both codes the tests expect, 0
            // and 2.
            _exit(127);
        }
        // The parent has to drop its copy of the write end, or the read loop in wait() would never
        // see end of file.
        close(pipeFds[1]);
        stderrFd_ = pipeFds[0];
    }
    ~Process() {
        // pid_ is still positive when wait() was not called or gave up. Killing and reaping here
        // keeps a hung backend from outliving its test.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(stderrFd_);
    }

    // To be called before wait() has reaped the child, since pid_ no longer names it afterwards.
    void signal(int number) { kill(pid_, number); }

    // Polls every 10 ms until the child exits or the limit passes. On a timeout the code stays -1,
    // stderrText stays empty and pid_ is kept, so the destructor can still kill the child. Stderr
    // is read only after the exit, so until then the output has to fit in the pipe.
    Exit wait(std::chrono::milliseconds limit = 10s) {
        Exit result;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return result;
            }
            std::this_thread::sleep_for(10ms);
        }
        // The pid is reaped and may be reused by the system, so the destructor must not signal it.
        pid_ = -1;
        result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        char buffer[4096];
        for (ssize_t n; (n = read(stderrFd_, buffer, sizeof buffer)) > 0;) {
            result.stderrText.append(buffer, static_cast<std::size_t>(n));
        }
        return result;
    }

private:
    pid_t pid_ = -1;
    int stderrFd_ = -1;
};

// Binding with port 0, left by the zeroed address, makes the kernel choose a free port, which
// getsockname then reads back. The socket is closed so that the backend can bind the port itself.
int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Fixture that holds one complete set of valid flags. Tests derive variations from it through
// args() and start the binary themselves.
class CommandLine : public ::testing::Test {
protected:
    CommandLine() {
        // The client side of a connection the server drops at its shutdown must see an error,
        // not end the test process.
        std::signal(SIGPIPE, SIG_IGN);
        seedFile_ = (certificate_.directory / "seed.json").string();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before any process reads it.
        std::ofstream(seedFile_) << R"({"accounts": [{"email": "alice@example.test", "password": "correct horse 1",
                                        "firstname": "Alice", "lastname": "L"}], "locations": []})";
        // 32 equal bytes in base64, which is 44 characters. The same value serves as the public
        // key and as both pins.
        const auto key = QByteArray(32, '\x07').toBase64().toStdString();
        // The order matters: the serving test picks --listen by index 0 and --control by index 3.
        flags_ = {
            {"--listen", "127.0.0.1:" + std::to_string(freePort())},
            {"--cert", certificate_.certFile},
            {"--key", certificate_.keyFile},
            {"--control", "127.0.0.1:" + std::to_string(freePort())},
            {"--seed", seedFile_},
            {"--wg-interface", "wg-lab0"},
            {"--wg-endpoint", "10.77.1.2:51820"},
            {"--wg-public-key", key},
            {"--tunnel-subnet", "10.66.0.0/24"},
            {"--egress-ip", "10.77.1.2"},
            {"--pins", key + "," + key},
        };
    }

    // The good flags with some replaced (an empty value drops the flag), then `extra`.
    std::vector<std::string> args(const std::map<std::string, std::string> &changes = {},
                                  const std::vector<std::string> &extra = {}) const {
        // A change applies only to a flag already in flags_; one for an absent flag such as
        // --token-ttl is ignored, so those go into `extra`. For example, {"--pins", ""} yields
        // every good flag except --pins.
        std::vector<std::string> result;
        for (const auto &[flag, value] : flags_) {
            const auto change = changes.find(flag);
            if (change == changes.end()) {
                result.insert(result.end(), {flag, value});
            } else if (!change->second.empty()) {
                result.insert(result.end(), {flag, change->second});
            }
        }
        // Appended last, so a flag repeated here meets its first occurrence, and a flag without a
        // value really ends the command line.
        result.insert(result.end(), extra.begin(), extra.end());
        return result;
    }

    ThrowawayCertificate certificate_;
    std::string seedFile_;
    std::vector<std::pair<std::string, std::string>> flags_;
};

TEST_F(CommandLine, BadFlagsAndSeedsExitWithTwoAndSayWhy) {
    const auto badSeed = (certificate_.directory / "bad.json").string();
    std::ofstream(badSeed) << R"({"accounts": [{"email": "alice@example.test"}], "locations": []})";

    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string mentions;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, "missing --listen"},
        {"missing pins", args({{"--pins", ""}}), "missing --pins"},
        {"unknown flag", args({}, {"--verbose"}), "unknown argument \"--verbose\""},
        {"flag without value", args({}, {"--token-ttl"}), "--token-ttl needs a value"},
        {"flag twice", args({}, {"--egress-ip=10.0.0.1"}), "--egress-ip is given twice"},
        {"listen on a name", args({{"--listen", "localhost:443"}}), "--listen must be ADDR:PORT"},
        {"port out of range", args({{"--listen", "127.0.0.1:65536"}}), "--listen must be ADDR:PORT"},
        {"control on every address", args({{"--control", "0.0.0.0:8080"}}), "--control must be a loopback"},
        {"control on a public address", args({{"--control", "8.8.8.8:8080"}}), "--control must be a loopback"},
        {"short public key", args({{"--wg-public-key", "AAAA"}}), "--wg-public-key"},
        {"one bad pin", args({{"--pins", QByteArray(32, 1).toBase64().toStdString() + ",abc"}}), "\"abc\" is not one"},
        {"subnet with host bits", args({{"--tunnel-subnet", "10.66.0.1/24"}}), "host bits"},
        {"subnet too small", args({{"--tunnel-subnet", "10.66.0.0/31"}}), "--tunnel-subnet must be"},
        {"IPv6 prefix not unique local", args({}, {"--tunnel-prefix6", "2001:db8::/64"}), "--tunnel-prefix6 must be"},
        {"interface with a slash", args({{"--wg-interface", "../wg"}}), "--wg-interface"},
        {"endpoint without port", args({{"--wg-endpoint", "10.77.1.2"}}), "--wg-endpoint"},
        {"egress not an address", args({{"--egress-ip", "egress"}}), "--egress-ip"},
        {"zero token lifetime", args({}, {"--token-ttl", "0"}), "--token-ttl must be"},
        {"no seed file", args({{"--seed", "/nonexistent/seed.json"}}), "bad seed file: /nonexistent/seed.json"},
        {"seed without a password", args({{"--seed", badSeed}}), "accounts[0].password"},
        {"key that is no key", args({{"--key", seedFile_}}), "not a usable PEM certificate and key"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Process process(c.args);
        const auto exit = process.wait();
        // Code 2 also rules out a failed exec (127), a crash (above 128) and a backend that
        // started serving and hit the time limit (-1).
        EXPECT_EQ(exit.code, 2);
        EXPECT_NE(exit.stderrText.find(c.mentions), std::string::npos) << exit.stderrText;
    }
}

TEST_F(CommandLine, ServesUntilSigtermAndThenExitsCleanly) {
    const auto listen = flags_[0].second;
    const auto controlPort = std::stoi(flags_[3].second.substr(flags_[3].second.find(':') + 1));
    Process process(args());

    httplib::Client control("127.0.0.1", controlPort);
    bool healthy = false;
    // The backend needs time to open its ports, and until then the request yields no reply at all.
    // 500 tries with 10 ms pauses allow at least five seconds.
    for (int i = 0; i < 500 && !healthy; ++i) {
        const auto reply = control.Get("/control/health");
        healthy = reply && reply->status == 200;
        if (!healthy) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_TRUE(healthy);

    httplib::SSLClient api("127.0.0.1", std::stoi(listen.substr(listen.find(':') + 1)));
    // The throwaway certificate acts as its own authority here, so verification stays on and shows
    // that the binary serves the files named by --cert and --key.
    api.set_ca_cert_path(certificate_.certFile.c_str());
    api.enable_server_certificate_verification(true);
    const auto signedIn =
        replyOf(api.Post((std::string(kApiBase) + "/auth/login").c_str(),
                         R"({"email":"alice@example.test","password":"correct horse 1"})", "application/json"));
    EXPECT_EQ(signedIn.status, 200);
    // Device sign-in takes the build's desktop client id and names the site's own page.
    const auto code =
        replyOf(api.Post((std::string(kApiBase) + "/oauth/device/code").c_str(),
                         R"({"client_id":")" DEVICE_CLIENT_ID R"(","scope":"client"})", "application/json"));
    EXPECT_EQ(code.status, 200) << code.body;
    EXPECT_EQ(code.json.value("verification_uri").toString(), "https://" SITE_DOMAIN "/device");

    // A delay in progress must not hold the shutdown up.
    control.Post("/control/faults", R"({"path":"/","delayMs":600000})", "application/json");
    // The request runs in its own thread because it blocks until the server drops the connection
    // or the 30-second read timeout ends it.
    std::thread stuck([&] {
        httplib::SSLClient slow("127.0.0.1", std::stoi(listen.substr(listen.find(':') + 1)));
        slow.enable_server_certificate_verification(false);
        slow.set_read_timeout(30, 0);
        slow.Get("/ip");
    });
    // Gives the slow request time to reach the server, so that SIGTERM arrives while the delay is
    // running.
    std::this_thread::sleep_for(200ms);

    process.signal(SIGTERM);
    // The delay set above lasts 600 seconds, so a shutdown that waited for it would miss this
    // limit and give -1.
    const auto exit = process.wait(10s);
    // The thread must be joined before its std::thread object is destroyed, which would otherwise
    // terminate the test process.
    stuck.join();
    EXPECT_EQ(exit.code, 0) << exit.stderrText;
}

} // namespace
} // namespace velmor::local_backend::testing
