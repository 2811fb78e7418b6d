/*
 * Runs a real PacketTunnelProvider against fake engine, host and path monitors on virtual time, so
 * that tests drive it step by step and read the effects from the fakes. A test first sets the
 * host's profile and the engine's runtime text, then starts the tunnel, sends messages or advances
 * the clock. The helpers flush pending work before they return, and their results are shared with
 * the callbacks, so a late answer still has somewhere to go. The provider is built at its first
 * use and takes the engine over, while the fixture keeps a reference to it.
 */
#pragma once

#include "fakes.h"
#include "packet_tunnel_provider.h"
#include "shared_container.h"
#include "testing/virtual_time.h"
#include "tunnel_log.h"

#include <QCborMap>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

namespace velmor::tunnel::testing {

inline const QString kPrivateKey = QStringLiteral("hSSqTFlhy2H6d44vyB32Bv8/Qq4eCAn817BpdrrmEmo=");
inline const QString kPeerKey = QStringLiteral("3p7bfXt9wbTTV2b3EXvLkXGgOzYbtuqBH7fKgBW1jUw=");

// The client's text for one location.
inline QString clientConfig() {
    return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.64.0.2/32, fd00:5645:4c4d:4f52::2/128\n"
                          "DNS = 10.64.0.1\nMTU = 1280\n\n[Peer]\nPublicKey = %2\nAllowedIPs = 0.0.0.0/0, ::/0\n"
                          "Endpoint = 203.0.113.7:51820\nPersistentKeepalive = 25")
        .arg(kPrivateKey, kPeerKey);
}

// Without a `config` the key is left out altogether, which is a different case from a key that
// holds an empty text.
inline TunnelProviderProtocol profileWith(const std::optional<QString> &config, bool killSwitch) {
    TunnelProviderProtocol protocol;
    if (config) {
        protocol.providerConfiguration.insert(QStringLiteral("WgQuickConfig"), *config);
    }
    protocol.includeAllNetworks = killSwitch;
    return protocol;
}

// A runtime text of one peer.
inline QString runtimeText(qint64 handshake, quint64 rx = 0, quint64 tx = 0, int port = 51000) {
    // The parameters take rx before tx but the text lists tx first, so %5 is `tx` and %6 is `rx`.
    // The handshake is in whole seconds, with its nanosecond part fixed at 0.
    return QStringLiteral("private_key=%1\nlisten_port=%2\npublic_key=%3\nlast_handshake_time_sec=%4\n"
                          "last_handshake_time_nsec=0\ntx_bytes=%5\nrx_bytes=%6\n")
        .arg(QString(64, u'a'))
        .arg(port)
        .arg(QString(64, u'b'))
        .arg(handshake)
        .arg(tx)
        .arg(rx);
}

class ProviderTest : public velmor::testing::VirtualTimeTest {
protected:
    ProviderTest() { Logger::resetGlobal(); }

    // With the kill switch a blocked tunnel retries for ever: the stop ends its work first.
    void TearDown() override {
        // A test that never used the provider has nothing to stop, and one that already stopped it
        // is not stopped again.
        if (provider_ && !PacketTunnelProviderTestAccess::stopping(*provider_)) {
            provider_->stopTunnel(0, [] {});
        }
        velmor::testing::VirtualTimeTest::TearDown();
    }

    // Built on first use, so a test can prepare the host and the engine beforehand. The factory
    // moves `backend_` out: a second call of it would yield a null pointer. `engine` stays valid
    // after the move because only the ownership changes, not the object.
    PacketTunnelProvider &provider() {
        if (!provider_) {
            provider_ = std::make_unique<PacketTunnelProvider>(
                host, files, log, [this]() -> std::unique_ptr<WireGuardBackend> { return std::move(backend_); },
                paths.factory(), scheduler);
        }
        return *provider_;
    }

    struct StartResult {
        bool done = false;
        std::optional<ProviderError> error;
    };

    // The result may come back with `done` still false when the start needs more time. The
    // callback holds its own share of it, so it can complete later, and a second completion fails
    // the test.
    std::shared_ptr<StartResult> start(std::optional<QCborMap> options) {
        auto result = std::make_shared<StartResult>();
        provider().startTunnel(std::move(options), [result](std::optional<ProviderError> error) {
            EXPECT_FALSE(result->done) << "completed twice";
            result->done = true;
            result->error = std::move(error);
        });
        velmor::testing::flush();
        return result;
    }

    static QCborMap appStart(const QString &attemptId = QStringLiteral("attempt-1")) {
        return QCborMap{{QStringLiteral("activationAttemptId"), attemptId}, {QStringLiteral("velmorvpnAppStart"), 1}};
    }

    // Returns false if the stop's callback had not come by the time driveUntil returned.
    bool stop() {
        auto done = std::make_shared<bool>(false);
        provider().stopTunnel(0, [done] { *done = true; });
        velmor::testing::driveUntil([done] { return *done; });
        return *done;
    }

    // A provider message; the reply arrives whenever the provider gives it.
    struct Reply {
        bool done = false;
        std::optional<QByteArray> data;
    };
    std::shared_ptr<Reply> message(const QByteArray &bytes) {
        auto reply = std::make_shared<Reply>();
        provider().handleAppMessage(bytes, [reply](std::optional<QByteArray> data) {
            EXPECT_FALSE(reply->done) << "answered twice";
            reply->done = true;
            reply->data = std::move(data);
        });
        velmor::testing::flush();
        return reply;
    }

    // Seconds of the virtual clock, rounded down. Handshake times must be taken from here, not
    // from the system clock, or their age would mean nothing to the provider.
    qint64 nowSecond() const { return scheduler.nowMs() / 1000; }
    void advance(std::chrono::milliseconds by) {
        scheduler.advance(by);
        velmor::testing::flush();
    }
    // Starts a tunnel whose peer answers at the first poll.
    void startUp(bool killSwitch) {
        // The profile and the runtime text must be in place before start(). The engine reads
        // `handshake` anew at each poll, so a test can later age or renew the peer by assigning
        // the member. A failed ASSERT here leaves only this helper, not the test that called it.
        host.profile = profileWith(clientConfig(), killSwitch);
        handshake = nowSecond();
        engine.runtimeText = [this]() -> std::optional<QString> { return runtimeText(handshake); };
        start(appStart());
        ASSERT_TRUE(PacketTunnelProviderTestAccess::handshakeConfirmed(provider()));
    }
    qint64 handshake = 0;

    // One case of a table: a provider with an engine of its own, started with `killSwitch`; the
    // engine reads `runtime`. The caller checks that it came up.
    struct OwnTunnel {
        // Refers to the object that the provider's factory hands out, so use it only while
        // `provider` lives.
        FakeBackend &engine;
        std::unique_ptr<PacketTunnelProvider> provider;
    };
    // The engine sits in a shared holder because a lambda that held the unique_ptr itself could
    // not be copied, and the factory outlives this function.
    OwnTunnel startOwnTunnel(bool killSwitch, std::function<std::optional<QString>()> runtime) {
        auto owned = std::make_shared<std::unique_ptr<FakeBackend>>(std::make_unique<FakeBackend>(scheduler, &events));
        FakeBackend &engine = **owned;
        engine.runtimeText = std::move(runtime);
        host.profile = profileWith(clientConfig(), killSwitch);
        // The host is shared by the cases of a table, so these records of the case before go
        // first. Counters such as `profileReads` are not reset here and must be compared by
        // difference.
        host.states.clear();
        host.networkChanges.clear();
        host.cancelled.clear();
        auto tunnel = std::make_unique<PacketTunnelProvider>(
            host, files, log, [owned]() -> std::unique_ptr<WireGuardBackend> { return std::move(*owned); },
            paths.factory(), scheduler);
        tunnel->startTunnel(appStart(), [](std::optional<ProviderError>) {});
        velmor::testing::flush();
        return {engine, std::move(tunnel)};
    }

    QString path(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
    // The marker text tells a file that cannot be opened from one that is empty.
    QByteArray fileContent(const char *name) const {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    bool sharedFlag(const char *key) const {
        return DefaultsStore(files, QString::fromLatin1(kSharedDefaultsFileName)).boolValue(QString::fromLatin1(key));
    }
    // This flag lives in the private state folder, unlike those that sharedFlag() reads.
    bool exhaustedFlag() const {
        return DefaultsStore(files, QString::fromLatin1(kTunnelDefaultsFileName), DefaultsStore::Folder::privateState)
            .boolValue(QString::fromLatin1(kExhaustedWithoutKillSwitchKey));
    }
    void setExhaustedFlag() {
        DefaultsStore(files, QString::fromLatin1(kTunnelDefaultsFileName), DefaultsStore::Folder::privateState)
            .setBool(QString::fromLatin1(kExhaustedWithoutKillSwitchKey), true);
    }

    using Access = PacketTunnelProviderTestAccess;

    // The order of the members matters: `events` and `logLines` precede the objects that write to
    // them, `log` precedes `files`, and `backend_` precedes the reference to it. `provider_` comes
    // last and so is destroyed first, while all it refers to still exists.
    QTemporaryDir dir;      // the shared container
    QTemporaryDir stateDir; // the service's private state
    std::vector<QString> events;
    QStringList logLines;
    // Each level other than error gets the prefix "I ", so tests compare whole lines such as "I
    // Restart requested by the app".
    TunnelLog log{[this](LogLevel level, const QString &message) {
        logLines.append((level == LogLevel::error ? QStringLiteral("E ") : QStringLiteral("I ")) + message);
    }};
    FileManager files{dir.path(), stateDir.path(), log};
    FakeProviderHost host{&events};
    FakePathMonitors paths;
    std::unique_ptr<FakeBackend> backend_ = std::make_unique<FakeBackend>(scheduler, &events);
    FakeBackend &engine = *backend_;

private:
    std::unique_ptr<PacketTunnelProvider> provider_;
};

} // namespace velmor::tunnel::testing
