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
    std::optional<QStringList> attachedNetworks; // what the rules were last given
    bool killSwitch = false;
    std::optional<KillSwitchRules> rules;
    bool markRules = false;
    std::uint32_t markRulesFwmark = 0;
    // The table and mark taken last, and what the next take finds free.
    TunnelRouting routing{51820, 51820};
    TunnelRouting freeRouting{51820, 51820};
    // What another process removed of the rules and routes, until the next put-back.
    bool routingRemoved = false;
    QStringList dnsServers;
    bool dnsReplaced = false; // another program replaced the DNS settings since the last apply
    QString failStep;         // a step name that throws
    void step(const QString &name);
};

class FakeNetwork final : public NetworkControl {
public:
    explicit FakeNetwork(NetworkLog &log) : log_(log) {}
    TunnelRouting takeFreeRouting() override;
    TunnelRouting routing() const override { return log_.routing; }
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
    bool reassert() override;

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
    // Provider messages: the reply bytes, or nullopt for no reply, sent after this long.
    std::function<std::optional<QByteArray>(const QByteArray &)> onAppMessage;
    runtime::Duration appMessageDelay{0};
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
    static runtime::Task<void> replyLater(std::shared_ptr<FakeTunnel> self, qint64 id, QCborValue reply,
                                          runtime::Duration delay);
};

class FakeLauncher final : public TunnelLauncher {
public:
    std::unique_ptr<TunnelProcess> launch(const QString &interfaceName, std::uint32_t fwmark) override;

    // Set up each new tunnel before it runs (scripts carry over from the previous one).
    std::function<void(FakeTunnel &)> configure;
    std::vector<std::shared_ptr<FakeTunnel>> tunnels;
    QStringList interfaces;
    std::vector<std::uint32_t> fwmarks;
    bool fail = false;
};

} // namespace velmor::vpn_service::testing
