#pragma once

#include "ipc/provider_protocol.h"
#include "runtime/async.h"
#include "runtime/completer.h"
#include "vpn_service/framed_link.h"
#include "vpn_service/network.h"
#include "vpn_service/tunnel_process.h"

#include <QByteArray>
#include <QCborMap>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmor::vpn_service::testing {

// Records what the service asked of routes, addresses, DNS and the firewall; any step can be
// made to fail.
struct NetworkLog {
    QStringList steps;
    std::optional<TunnelNetworkSettings> applied;
    bool killSwitch = false;
    std::optional<KillSwitchRules> rules;
    bool markRules = false;
    QStringList dnsServers;
    QString failStep; // a step name that throws
    void step(const QString &name);
};

class FakeNetwork final : public NetworkControl {
public:
    explicit FakeNetwork(NetworkLog &log) : log_(log) {}
    void apply(const QString &interfaceName, const TunnelNetworkSettings &settings) override;
    void setMtu(const QString &interfaceName, int mtu) override;
    void clear(const QString &interfaceName) override;
    void setAttachedNetworks(const QStringList &prefixes) override;
    bool reassert() override;

private:
    NetworkLog &log_;
};

class FakeFirewall final : public Firewall {
public:
    explicit FakeFirewall(NetworkLog &log) : log_(log) {}
    void applyKillSwitch(const KillSwitchRules &rules) override;
    void removeKillSwitch() override;
    bool killSwitchInstalled() const override { return log_.killSwitch; }
    void applyMarkRules(std::uint32_t fwmark) override;
    void removeMarkRules() override;
    // What `nft flush ruleset` of another process does: both tables are gone.
    void flushedFromOutside();

private:
    NetworkLog &log_;
};

class FakeDns final : public DnsControl {
public:
    explicit FakeDns(NetworkLog &log) : log_(log) {}
    void apply(const QString &interfaceName, const QStringList &servers, const QStringList &matchDomains) override;
    runtime::Task<void> applied() override;
    void restore() override;

    // As resolved does, each apply's answer comes later: when the test completes it.
    bool answerLater = false;
    std::vector<runtime::Completer<void>> answers;

private:
    NetworkLog &log_;
};

// The tunnel process's side of one session, over a real socketpair: it answers the service's
// requests as the test scripts them and can call the service and push events.
class FakeTunnel : public std::enable_shared_from_this<FakeTunnel> {
public:
    // How it answers "startTunnel": null, or an error with this code and message.
    std::optional<std::pair<QString, QString>> startError;
    // Runs before the start is answered (e.g. to request network settings or write a file).
    std::function<void(FakeTunnel &, const QCborMap &options)> onStart;
    // Asked for before the start is answered, as the tunnel process does: the saved configuration,
    // then these network settings (when set).
    std::optional<QCborMap> settingsAtStart;
    QCborValue configurationSeen;
    // Provider messages: the reply bytes, or nullopt for no reply.
    std::function<std::optional<QByteArray>(const QByteArray &)> onAppMessage;
    // A stuck process: "sleep" gets no answer.
    bool answerSleep = true;
    // A stopped process (SIGSTOP) whose engine still runs: no request gets an answer, a
    // SIGTERM waits for it to go on, only a kill ends it.
    bool stopped = false;
    // Runs when "stopTunnel" arrives, before it is answered.
    std::function<void()> onStop;

    std::vector<ipc::Request> received;
    std::vector<QCborMap> startOptions;
    bool ended = false;

    std::shared_ptr<FramedLink> link; // our end
    std::function<void()> endProcess; // set by the fake process

    runtime::Task<QCborValue> request(QString method, std::optional<QCborValue> args);
    void push(const QString &event, QCborValue value);
    // The process dies without a word.
    void crash();
    void handle(const ipc::Message &message);
    static runtime::Task<void> start(std::shared_ptr<FakeTunnel> self, qint64 id, QCborMap options);
};

class FakeLauncher final : public TunnelLauncher {
public:
    std::unique_ptr<TunnelProcess> launch(const QString &interfaceName) override;

    // Set up each new tunnel before it runs (scripts carry over from the previous one).
    std::function<void(FakeTunnel &)> configure;
    std::vector<std::shared_ptr<FakeTunnel>> tunnels;
    QStringList interfaces;
    bool fail = false;
};

} // namespace velmor::vpn_service::testing
