/*
 * Runs wireguard-go as a child process on a TUN descriptor opened elsewhere and configures it over
 * its UAPI socket. start() builds the request, forks, polls the socket until it answers, then sets
 * the MTU and sends the request; update() sends a new one to the same process. pid_ links the
 * methods: it is set after the fork and cleared when the child is found to have ended or stop()
 * takes it over. Endpoint names have to go through resolveEndpoint() first, because
 * deviceChangeFor() accepts IP literals only.
 */
#include "wireguard_engine/wireguard_go.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velmor::wireguard {
namespace {

using namespace std::chrono;

// The descriptor number the child finds its TUN under.
constexpr int kChildTunFd = 3;

std::string errnoText(int value) {
    return std::system_category().message(value);
}

std::string describeStatus(int status) {
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "ended";
}

} // namespace

QString resolveEndpoint(const QString &endpoint) {
    if (isValidEndpoint(endpoint)) {
        return endpoint;
    }
    // The last colon separates the port: "vpn.example:51820" gives "vpn.example" and "51820". IP
    // literals with a valid port have returned already; a colon at 0 means there is no host.
    const qsizetype colon = endpoint.lastIndexOf(u':');
    if (colon <= 0) {
        throw EngineError(EngineError::Kind::resolution, "endpoint without a port");
    }
    const QByteArray host = endpoint.first(colon).toLatin1();
    const QByteArray port = endpoint.sliced(colon + 1).toLatin1();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing each address once per type.
    // AI_NUMERICSERV refuses service names, so the port has to be a number.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int result = ::getaddrinfo(host.constData(), port.constData(), &hints, &found);
    if (result != 0 || found == nullptr) {
        throw EngineError(EngineError::Kind::resolution,
                          "could not resolve the endpoint " + host.toStdString() + ": " + gai_strerror(result), result);
    }
    // IPv4 first, as the endpoint's address family then does not depend on the resolver's order.
    const addrinfo *chosen = nullptr;
    for (const addrinfo *entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && chosen == nullptr) {
            chosen = entry;
        }
    }
    for (const addrinfo *entry = found; entry != nullptr && chosen == nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET6) {
            chosen = entry;
        }
    }
    QString text;
    char buffer[INET6_ADDRSTRLEN] = {};
    if (chosen != nullptr && chosen->ai_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(chosen->ai_addr)->sin_addr, buffer, sizeof(buffer));
        text = QString::fromLatin1(buffer) + QLatin1Char(':') + QString::fromLatin1(port);
    } else if (chosen != nullptr) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(chosen->ai_addr)->sin6_addr, buffer,
                    sizeof(buffer));
        text = QLatin1Char('[') + QString::fromLatin1(buffer) + QStringLiteral("]:") + QString::fromLatin1(port);
    }
    ::freeaddrinfo(found);
    if (text.isEmpty()) {
        throw EngineError(EngineError::Kind::resolution, "the endpoint " + host.toStdString() + " has no IP address");
    }
    return text;
}

DeviceChange deviceChangeFor(const wg::WgQuickConfig &config, std::optional<std::uint32_t> fwmark,
                             std::optional<int> listenPort) {
    try {
        DeviceChange change;
        change.privateKey = Key::parseBase64(config.privateKey);
        change.listenPort = listenPort;
        change.fwmark = fwmark;
        // The configuration is the full set: a peer of the running engine that it does not list is
        // removed.
        change.replacePeers = true;
        for (const auto &peer : config.peers) {
            PeerChange item{Key::parseBase64(peer.publicKey)};
            if (peer.presharedKey) {
                item.presharedKey = Key::parseBase64(*peer.presharedKey);
            }
            if (peer.endpoint) {
                if (!isValidEndpoint(*peer.endpoint)) {
                    throw EngineError(EngineError::Kind::configuration, "endpoint not resolved to an IP address");
                }
                item.endpoint = *peer.endpoint;
            }
            item.persistentKeepaliveInterval = peer.persistentKeepalive;
            item.replaceAllowedIps = true;
            item.allowedIps = peer.allowedIPs;
            change.peers.push_back(std::move(item));
        }
        return change;
    } catch (const KeyFormatError &error) {
        throw EngineError(EngineError::Kind::configuration, error.what());
    }
}

// uapi_ is built from options_, not from the moved-from parameter, so options_ has to stay
// declared before uapi_ in the class.
WireGuardGo::WireGuardGo(EngineOptions options)
    : options_(std::move(options)),
      uapi_(options_.interfaceName, options_.socketDirectory, options_.uapiTimeout) {}

WireGuardGo::~WireGuardGo() {
    if (pid_) {
        stop();
    }
}

void WireGuardGo::start(const wg::WgQuickConfig &config, std::optional<int> mtu) {
    // isRunning() also reaps a child that ended by itself, so start() can be called again after a
    // crash; the reset below drops the description it stored.
    if (pid_ && isRunning()) {
        throw EngineError(EngineError::Kind::configuration, "the engine runs already");
    }
    exited_.reset();
    // Checked before anything is started, so a bad value never leaves a half-set engine behind.
    const DeviceChange change = deviceChangeFor(config, options_.fwmark, options_.listenPort);
    if (options_.tunFd < 0) {
        throw EngineError(EngineError::Kind::spawn, "no TUN descriptor");
    }

    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    const QByteArray program = options_.program.toLocal8Bit();
    const QByteArray name = options_.interfaceName.toLocal8Bit();
    const std::string tunEnv = "WG_TUN_FD=" + std::to_string(kChildTunFd);
    char foregroundFlag[] = "-f";
    // argv and envp hold bare pointers into the buffers around them, which therefore have to live
    // until execve().
    std::vector<char *> argv{const_cast<char *>(program.constData()), foregroundFlag,
                             const_cast<char *>(name.constData()), nullptr};
    char foregroundEnv[] = "WG_PROCESS_FOREGROUND=1";
    char logEnv[] = "LOG_LEVEL=error";
    std::vector<char *> envp{const_cast<char *>(tunEnv.c_str()), foregroundEnv, logEnv, nullptr};
    const int tunFd = options_.tunFd;
    const pid_t parent = ::getpid();

    const pid_t child = ::fork();
    if (child < 0) {
        throw EngineError(EngineError::Kind::spawn, "fork: " + errnoText(errno), errno);
    }
    if (child == 0) {
        // The engine must not outlive the tunnel process.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that ends after prctl(); one that ended before
        // shows as a changed parent id. Linux ties the signal to the thread that forked, so
        // start() belongs on a thread that lives as long as the engine.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // The signal mask and ignored signals survive execve(): a blocked SIGTERM, for one, would
        // make stop() wait out its grace.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // dup2() onto the same number does nothing and would leave a close-on-exec flag set,
        // closing the TUN at execve(). A real copy starts without the flag.
        if (tunFd == kChildTunFd) {
            ::fcntl(kChildTunFd, F_SETFD, 0);
        } else if (::dup2(tunFd, kChildTunFd) < 0) {
            ::_exit(127);
        }
        // Opened once descriptor 3 is taken, so it cannot land on that number.
        const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devNull >= 0) {
            ::dup2(devNull, 0);
        }
        // Its log lines go where ours go (stderr, which the service captures).
        ::dup2(2, 1);
        ::close_range(kChildTunFd + 1, ~0U, 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    pid_ = child;
    try {
        waitForSocket();
        if (mtu) {
            setMtu(*mtu);
        }
        uapi_.set(change);
    } catch (const UapiError &error) {
        // If waitForSocket() has already reaped the child, pid_ is empty and stop() does nothing.
        stop();
        throw EngineError(EngineError::Kind::configuration, error.what(), error.errnoValue());
    } catch (...) {
        stop();
        throw;
    }
}

// Each round looks for an exit first, then probes. The short probe timeout keeps a silent socket
// from hiding an exit for long. The deadline is tested after the probe, so the wait can overrun by
// about one probe.
void WireGuardGo::waitForSocket() {
    const auto deadline = steady_clock::now() + options_.startLimit;
    // A socket file can be left over from an engine that was killed: only an answer counts.
    UapiClient probe(options_.interfaceName, options_.socketDirectory, milliseconds(200));
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(*pid_, &status, WNOHANG);
        if (done == *pid_) {
            pid_.reset();
            throw EngineError(EngineError::Kind::exited, "wireguard-go " + describeStatus(status),
                              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        }
        try {
            probe.get();
            return;
        } catch (const UapiError &) {
        }
        if (steady_clock::now() >= deadline) {
            throw EngineError(EngineError::Kind::socketTimeout, "wireguard-go's UAPI socket did not answer in time");
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
}

void WireGuardGo::setMtu(int mtu) {
    // The ioctl needs some socket as a handle; nothing is sent through it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw EngineError(EngineError::Kind::interface, "socket: " + errnoText(errno), errno);
    }
    ifreq request{};
    const QByteArray name = options_.interfaceName.toLocal8Bit();
    std::strncpy(request.ifr_name, name.constData(), IFNAMSIZ - 1);
    request.ifr_mtu = mtu;
    const int result = ::ioctl(fd, SIOCSIFMTU, &request);
    // Kept because close() may change errno before the error is built.
    const int error = errno;
    ::close(fd);
    if (result != 0) {
        throw EngineError(EngineError::Kind::interface, "could not set the MTU: " + errnoText(error), error);
    }
}

void WireGuardGo::update(const wg::WgQuickConfig &config) {
    if (!isRunning()) {
        throw EngineError(EngineError::Kind::exited, "wireguard-go is not running");
    }
    // No port is passed, so the request leaves the engine's port alone.
    uapi_.set(deviceChangeFor(config, options_.fwmark));
}

QString WireGuardGo::runtimeConfiguration() {
    QByteArray reply = uapi_.exchange("get=1\n\n");
    parseGetReply(reply); // throws for a refusal or a malformed reply
    // Drop "errno=0" and the empty line; what remains ends with a line feed.
    reply.chop(2);
    // With the lines "fwmark=1", "errno=0" and the empty one as reply, the chop leaves "errno=0"
    // without its line feed, so the last one found ends "fwmark=1" and the cut falls behind it. A
    // reply of errno alone gives -1 here and an empty result.
    const qsizetype last = reply.lastIndexOf('\n');
    reply.truncate(last + 1);
    return QString::fromLatin1(reply);
}

void WireGuardGo::stop(std::chrono::milliseconds grace) {
    if (!pid_) {
        return;
    }
    const pid_t pid = *pid_;
    // Forgotten before any signal is sent, so no later call signals or waits for this process, and
    // an end caused here is not reported as its own.
    pid_.reset();
    exited_.reset();
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
        return;
    }
    ::kill(pid, SIGTERM);
    const auto deadline = steady_clock::now() + grace;
    while (steady_clock::now() < deadline) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means there is nothing left to reap, so SIGKILL must not follow to a number the
        // system may have reused.
        if (done == pid || (done < 0 && errno == ECHILD)) {
            return;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    // Waits without a limit. A signal handler in our process can interrupt waitpid(), so EINTR
    // repeats it; other errors end the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool WireGuardGo::isRunning() {
    if (!pid_) {
        return false;
    }
    int status = 0;
    // A result of 0 means the child still runs. Its status can be collected just once, hence the
    // text kept in exited_; with ECHILD the status is lost and the text is a plain "ended".
    const pid_t done = ::waitpid(*pid_, &status, WNOHANG);
    if (done == *pid_ || (done < 0 && errno == ECHILD)) {
        exited_ = done == *pid_ ? describeStatus(status) : std::string("ended");
        pid_.reset();
        return false;
    }
    return true;
}

} // namespace velmor::wireguard
