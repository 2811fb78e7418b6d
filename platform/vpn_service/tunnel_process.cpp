/*
 * Launches the tunnel program as a child process and hands it two descriptors: a TUN interface and
 * one end of a socketpair that carries the framed control link. launch() prepares both before the
 * fork, and the child moves them to the fixed numbers named on its command line. The parent keeps
 * the process and its own end of the link. What the child writes to stderr is logged by lines, and
 * its end closes the link and then runs the onEnded handler. Failed steps are thrown as a
 * PlatformError with the code "tunnel_launch_failed".
 */
#include "vpn_service/tunnel_process.h"

#include "ipc/provider_protocol.h"
#include "runtime/errors.h"

#include <QFile>
#include <QLocalSocket>
#include <QProcess>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace velmor::vpn_service {

using runtime::PlatformError;

namespace {

PlatformError launchError(const QString &what, int error) {
    return PlatformError(QStringLiteral("tunnel_launch_failed"),
                         QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(error))));
}

// Closes a descriptor unless released.
struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    // Leaves -1 behind, so the destructor does nothing and the caller owns the descriptor.
    int release() { return std::exchange(fd, -1); }
};

int openTun(const QString &interfaceName) {
    Fd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (tun.fd < 0) {
        throw launchError(QStringLiteral("opening /dev/net/tun"), errno);
    }
    ifreq request{};
    // Without IFF_NO_PI the kernel puts 4 bytes, flags and protocol, in front of each packet, so
    // the program that reads this descriptor has to expect them.
    request.ifr_flags = IFF_TUN; // not IFF_NO_PI
    const QByteArray name = QFile::encodeName(interfaceName);
    // Copies at most 15 bytes into the zeroed field, so the last byte stays the terminator.
    std::strncpy(request.ifr_name, name.constData(), IFNAMSIZ - 1);
    // Opening the device alone makes no interface; this call creates it or attaches to one of that
    // name. An interface created here is not persistent and goes away with the last descriptor for
    // it.
    if (::ioctl(tun.fd, TUNSETIFF, &request) != 0) {
        throw launchError(QStringLiteral("creating ") + interfaceName, errno);
    }
    return tun.release();
}

// Above the fixed numbers, so that the two dup2 calls in the child never overwrite each other.
int moveHigh(int fd) {
    // Takes the lowest free number from 64 up. This also keeps source and target of dup2 apart: on
    // equal numbers dup2 does nothing, close-on-exec would stay set and the descriptor would be
    // lost at exec.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 64);
    // Saved first because close may change errno. The original is closed on failure too, so the
    // caller gives it up in either case.
    const int error = errno;
    ::close(fd);
    if (moved < 0) {
        throw launchError(QStringLiteral("moving a descriptor"), error);
    }
    return moved;
}

class SpawnedTunnel final : public TunnelProcess {
public:
    SpawnedTunnel() = default;
    // waitForFinished can emit finished, so the handlers connected in launch() may run inside this
    // wait, onEnded_ included. That works because the members still exist during the destructor's
    // body.
    ~SpawnedTunnel() override {
        if (process_ && process_->state() != QProcess::NotRunning) {
            process_->kill();
            process_->waitForFinished(2000);
        }
        if (link_) {
            link_->close(QStringLiteral("process released"));
        }
    }

    std::shared_ptr<FramedLink> link() const override { return link_; }
    void terminate() override {
        if (process_ && process_->state() != QProcess::NotRunning) {
            process_->terminate();
        }
    }
    void kill() override {
        if (process_ && process_->state() != QProcess::NotRunning) {
            process_->kill();
        }
    }
    bool hasEnded() const override { return ended_; }
    // Only stores the handler, replacing an earlier one. If the process has already ended it is
    // not called, so hasEnded() has to be asked as well.
    void onEnded(std::function<void()> handler) override { onEnded_ = std::move(handler); }

    std::unique_ptr<QProcess> process_;
    std::shared_ptr<FramedLink> link_;
    std::function<void()> onEnded_;
    bool ended_ = false;
    // The part of stderr after the last newline, waiting for the rest of its line.
    QByteArray pendingLog_;
};

class SpawningLauncher final : public TunnelLauncher {
public:
    explicit SpawningLauncher(SpawnOptions options) : options_(std::move(options)) {}

    std::unique_ptr<TunnelProcess> launch(const QString &interfaceName, std::uint32_t fwmark) override {
        Fd tun(moveHigh(openTun(interfaceName)));
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            throw launchError(QStringLiteral("socketpair"), errno);
        }
        Fd ours(pair[0]);
        // If this throws, moveHigh has already closed pair[1], and `ours` and `tun` close the
        // rest.
        Fd theirs(moveHigh(pair[1]));

        auto tunnel = std::make_unique<SpawnedTunnel>();
        auto *socket = new QLocalSocket();
        // The socket owns the descriptor only once this succeeds, so `ours` is released after it
        // and still closes the descriptor on failure.
        if (!socket->setSocketDescriptor(ours.fd)) {
            delete socket;
            throw launchError(QStringLiteral("adopting the socketpair"), EBADF);
        }
        ours.release();
        tunnel->link_ = FramedLink::adopt(socket, options_.stallLimit);

        tunnel->process_ = std::make_unique<QProcess>();
        QProcess &process = *tunnel->process_;
        process.setProgram(options_.program);
        process.setArguments({QStringLiteral("--control-fd"), QString::number(ipc::provider::kControlFd),
                              QStringLiteral("--tun-fd"), QString::number(ipc::provider::kTunFd),
                              QStringLiteral("--interface"), interfaceName, QStringLiteral("--shared-dir"),
                              options_.sharedDir, QStringLiteral("--state-dir"), options_.stateDir,
                              QStringLiteral("--fwmark"), QString::number(fwmark), QStringLiteral("--wireguard-go"),
                              options_.wireguardGo});
        process.setProcessEnvironment(QProcessEnvironment()); // nothing of ours leaks in
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        // Plain numbers for the child's copy of the lambda. They stay valid because the Fd objects
        // live until launch() returns, after the process has started.
        const int controlFd = theirs.fd;
        const int tunFd = tun.fd;
        // Runs in the child between fork and exec: async-signal-safe calls only. dup2 clears
        // close-on-exec on the copies; the originals close at exec.
        process.setChildProcessModifier([controlFd, tunFd] {
            // A signal mask survives exec: if SIGTERM stayed blocked, terminate() would have no
            // effect on the child.
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr); // the service blocks the signals it reads
            // _exit skips the exit handlers and buffers that the child inherited by the fork.
            if (::dup2(controlFd, ipc::provider::kControlFd) < 0 || ::dup2(tunFd, ipc::provider::kTunFd) < 0) {
                ::_exit(127);
            }
        });
        // The tunnel owns the process, so these connections end before the tunnel does, and the
        // address stays the same when the unique_ptr is returned.
        SpawnedTunnel *raw = tunnel.get();
        auto logLine = options_.logLine;
        QObject::connect(&process, &QProcess::readyReadStandardError, &process, [raw, logLine] {
            raw->pendingLog_ += raw->process_->readAllStandardError();
            int end;
            // Output arrives in chunks of any size: "ab\ncd" logs "ab" and keeps "cd" for the next
            // read.
            while ((end = raw->pendingLog_.indexOf('\n')) >= 0) {
                const QString line = QString::fromUtf8(raw->pendingLog_.left(end));
                raw->pendingLog_.remove(0, end + 1);
                if (logLine) {
                    logLine(line);
                }
            }
            if (raw->pendingLog_.size() > 64 * 1024) {
                raw->pendingLog_.clear(); // a line without end is not kept forever
            }
        });
        QObject::connect(
            &process, &QProcess::finished, &process, [raw, logLine](int code, QProcess::ExitStatus status) {
                // A last line without a newline is logged before the line about the exit.
                if (!raw->pendingLog_.isEmpty() && logLine) {
                    logLine(QString::fromUtf8(std::exchange(raw->pendingLog_, {})));
                }
                if (logLine) {
                    logLine(status == QProcess::NormalExit ? QStringLiteral("(tunnel process exited with %1)").arg(code)
                                                           : QStringLiteral("(tunnel process was killed)"));
                }
                // Set before the link is closed and the handler runs, so code called from either
                // already sees hasEnded() as true.
                raw->ended_ = true;
                if (raw->link_) {
                    raw->link_->close(QStringLiteral("process ended"));
                }
                // Taken out before the call, so it runs once and can set a new handler without
                // destroying the one in progress.
                if (auto handler = std::exchange(raw->onEnded_, nullptr)) {
                    handler();
                }
            });
        process.start();
        // Blocks the calling thread for up to 5 seconds. On failure the exception releases the
        // tunnel and both descriptors, and a TUN interface created here goes with them.
        if (!process.waitForStarted(5000)) {
            throw PlatformError(QStringLiteral("tunnel_launch_failed"),
                                QStringLiteral("The tunnel process did not start: ") + process.errorString());
        }
        // Our copies close here: the TUN interface lives as long as the process holds it.
        return tunnel;
    }

private:
    SpawnOptions options_;
};

} // namespace

std::unique_ptr<TunnelLauncher> makeSpawningLauncher(SpawnOptions options) {
    return std::make_unique<SpawningLauncher>(std::move(options));
}

} // namespace velmor::vpn_service
