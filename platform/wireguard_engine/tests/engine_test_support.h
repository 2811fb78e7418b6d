#pragma once

// For tests that run real wireguard-go engines: keys, the command-line tools, TUN devices and a
// network namespace that the calling thread enters and leaves again. Root only.

#include "wireguard_engine/keys.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

namespace velmor::wireguard::testing {

// Runs the event loop until `done` holds or `limit` of real time has passed; false then.
inline bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The engine clamps a private key as X25519 does; a clamped one reads back unchanged.
inline Key randomPrivateKey() {
    Key::Bytes bytes{};
    for (auto &b : bytes) {
        b = static_cast<std::uint8_t>(QRandomGenerator::global()->bounded(256));
    }
    bytes[0] &= 248;
    bytes[31] = static_cast<std::uint8_t>((bytes[31] & 127) | 64);
    return Key(bytes);
}

// Why a test with real engines cannot run here, or nothing when it can.
inline std::optional<QString> whyEnginesCannotRun() {
    if (::geteuid() != 0) {
        return QStringLiteral("needs root (network namespace, TUN device, UAPI socket)");
    }
    for (const char *tool : {"wireguard-go", "ip", "wg"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            return QString::fromLatin1(tool) + QStringLiteral(" is not installed");
        }
    }
    return std::nullopt;
}

// Runs a tool to its end; true when it exited with 0.
inline bool runTool(const QString &program, const QStringList &arguments, QByteArray *output = nullptr,
                    const QByteArray &input = {}) {
    QProcess process;
    process.start(program, arguments);
    if (!input.isEmpty()) {
        process.write(input);
    }
    process.closeWriteChannel();
    const bool ok =
        process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (output != nullptr) {
        *output = process.readAllStandardOutput().trimmed();
    }
    return ok;
}

inline QString publicKeyOf(const Key &privateKey) {
    QByteArray out;
    runTool(QStringLiteral("wg"), {QStringLiteral("pubkey")}, &out, privateKey.toBase64().toLatin1());
    return QString::fromLatin1(out);
}

// A TUN as the service makes it: IFF_TUN only, since wireguard-go expects the packet-info header.
inline int openTun(const QString &name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN;
    std::strncpy(request.ifr_name, name.toLatin1().constData(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool setLinkUp(const QString &name) {
    return runTool(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set"), name, QStringLiteral("up")});
}

// A network namespace of the test's own (unique name), entered by the calling thread, with its
// loopback up; leaving restores the thread's namespace and deletes this one.
class NamespaceScope {
public:
    explicit NamespaceScope(const QString &prefix)
        : name_(QStringLiteral("%1-%2-%3")
                    .arg(prefix)
                    .arg(::getpid())
                    .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'))) {
        if (!runTool(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("add"), name_})) {
            return;
        }
        made_ = true;
        home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target =
            ::open(QStringLiteral("/var/run/netns/%1").arg(name_).toLatin1().constData(), O_RDONLY | O_CLOEXEC);
        entered_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0 && setLinkUp(QStringLiteral("lo"));
        if (target >= 0) {
            ::close(target);
        }
    }
    ~NamespaceScope() {
        if (home_ >= 0) {
            ::setns(home_, CLONE_NEWNET);
            ::close(home_);
        }
        if (made_) {
            runTool(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("del"), name_});
        }
    }
    NamespaceScope(const NamespaceScope &) = delete;
    NamespaceScope &operator=(const NamespaceScope &) = delete;

    bool entered() const { return entered_; }
    const QString &name() const { return name_; }

private:
    QString name_;
    bool made_ = false;
    bool entered_ = false;
    int home_ = -1;
};

} // namespace velmor::wireguard::testing
