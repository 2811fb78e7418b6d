#pragma once

#include "ipc/control_contract.h"
#include "ipc/frame.h"
#include "runtime/async.h"
#include "runtime/completer.h"
#include "runtime/liveness.h"
#include "runtime/scheduler.h"
#include "runtime/serial_chain.h"
#include "vpn_service/network.h"
#include "vpn_service/nft_watcher.h"
#include "vpn_service/profile_store.h"
#include "vpn_service/routing_watcher.h"
#include "vpn_service/tunnel_process.h"
#include "wireguard_engine/wireguard_go.h"

#include <QCborValue>
#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace velmor::vpn_service {

// Where the tunnel stands, from the service's side.
enum class SessionPhase { none, starting, started, stopping };

// The ConnectionStatus name the client sees: no process is disconnected, a start not yet
// completed is connecting, a started tunnel follows its own "state" (up or connecting:
// connected; blocked; lifted), a requested stop is disconnecting.
QString mapStatus(SessionPhase phase, const std::optional<QString> &tunnelState);

// Control characters as escapes, so a logged line stays one line.
QString escapeControl(const QString &text);

// The client's zero-byte statistics from the tunnel's reply: the "get" text followed by the
// session lines. nullopt when the session totals are missing.
std::optional<QString> statisticsJson(const QString &reply);

// Host names and addresses that measureLatency accepts: letters, digits, '-', '.' (and ':' of an
// IPv6 literal), 1 to 253 characters.
bool isAcceptableHost(const QString &host);

struct ServiceConfig {
    QString interfaceName = QStringLiteral("velmor0");
    QString sharedDir;
    // Set when the service runs in the machine's own network namespace without --system: then it
    // changes no route, DNS or firewall rule.
    bool networkChangesRefused = false;
    runtime::Duration startLimit = std::chrono::seconds(20);
    runtime::Duration stopLimit = std::chrono::seconds(8);
    runtime::Duration exitGrace = std::chrono::seconds(3);
    runtime::Duration messageLimit = std::chrono::seconds(4);
    // A reconfigure outlasts the tunnel process's own limits on an engine that answers nothing, so
    // the client hears the tunnel's answer (the application's live switch waits 12 s for it).
    runtime::Duration reconfigureLimit = wireguard::kSilentEngineUpdateTime + std::chrono::seconds(1);
    // The service's calls in a row a started tunnel process may leave unanswered within their
    // limits before it counts as stuck (stopped, its loop hung) and is ended as a crashed one.
    int unansweredCallLimit = 3;
    // How often a started tunnel process is asked for its state, so that a stuck one is noticed
    // whether or not a client reads anything.
    runtime::Duration livenessInterval = std::chrono::seconds(5);
    // How long the machine's sleep waits for the tunnel process to pause (logind's delay lock
    // lasts a few seconds at most).
    runtime::Duration sleepLimit = std::chrono::seconds(2);
    runtime::Duration onDemandFirstDelay = std::chrono::seconds(1);
    runtime::Duration onDemandMaxDelay = std::chrono::seconds(60);
    // measureLatency probes at once, over all clients (a client probes at most 8 hosts at a time).
    int maxLatencyProbes = 16;
};

struct ServiceParts {
    ProfileStore *profiles = nullptr;
    TunnelLauncher *launcher = nullptr;
    NetworkControl *network = nullptr;
    Firewall *firewall = nullptr;
    DnsControl *dns = nullptr;
    std::function<void(const QString &line)> log;
    // measureLatency's probe: milliseconds, or nullopt when nothing answered within the limit.
    std::function<runtime::Task<std::optional<int>>(QString host, runtime::Duration limit)> latency;
    // Whether another VPN carries this machine's traffic (a route lookup, see system_probes.h).
    std::function<bool()> otherVpnActive;
    // The Wi-Fi network's name, nullopt when there is none or it cannot be told (see wifi_name.h).
    std::function<runtime::Task<std::optional<QString>>()> currentSsid;
    // What is attached to the machine now (see local_networks.h); throws PlatformError.
    std::function<AttachedNetworks()> attachedNetworks;
};

// The stand-in for the operating system's VPN framework: the profile, the one tunnel process,
// its network settings, the kill switch and the on-demand starts, served over the control socket.
class ServiceCore {
public:
    ServiceCore(ServiceConfig config, ServiceParts parts);
    ~ServiceCore();
    ServiceCore(const ServiceCore &) = delete;
    ServiceCore &operator=(const ServiceCore &) = delete;

    // Pushed events for every client.
    void onEvent(std::function<void(const ipc::Event &event)> listener) { onEvent_ = std::move(listener); }

    // At service start: the kill switch of a saved profile comes back at once (fail closed), and
    // an on-demand profile starts its tunnel.
    void start();
    // Answers one control request; throws PlatformError for an error reply.
    runtime::Task<QCborValue> handle(ipc::Request request);
    // Ends the tunnel process (the service is going away).
    runtime::Task<void> shutdown();
    // The machine is about to sleep / has woken: only the tunnel process is told. sleep()
    // completes once it paused its checks or the limit ran out.
    runtime::Task<void> sleep();
    void wake();
    // Another process removed tables of ours (`nft flush ruleset`, say): what is still wanted
    // goes back at once.
    void tablesRemoved(RemovedTables removed);
    // The kernel announced routing changes (rules or routes removed, links or addresses changed):
    // what another process took away goes back at once.
    void routingChanged(RoutingChanges changes);
    // Another program rewrote resolv.conf (a network manager, a DHCP client): the tunnel's DNS goes
    // back at once while it is applied.
    void resolvConfChanged();

    // Control methods that only root may call (test hooks that stand in for logind).
    static const QStringList &rootOnlyMethods();

    QString status() const;
    bool hasSession() const { return session_ != nullptr; }
    bool onDemandPending() const { return onDemandTimer_.isActive(); }

private:
    // Sends `method` to the tunnel process without waiting for its answer; a failure is logged.
    void tellTunnel(const char *method, std::optional<QCborValue> args, QString what);
    struct Session;
    // A call to a started tunnel process whose silence counts towards ending it as stuck.
    runtime::Task<QCborValue> callTunnel(std::shared_ptr<Session> session, QString method,
                                         std::optional<QCborValue> args, runtime::Duration limit);
    void noteUnanswered(const std::shared_ptr<Session> &session, const QString &method);
    void watchTunnel(const std::shared_ptr<Session> &session);
    runtime::Task<void> probeTunnel(std::shared_ptr<Session> session);

    // The control methods: one handler each, found by name in routes().
    using Call = runtime::Task<QCborValue> (*)(ServiceCore *service, QCborValue args);
    struct Route {
        QString method;
        Call call;
    };
    template<typename Method, auto Handler>
    static runtime::Task<QCborValue> decodedCall(ServiceCore *service, QCborValue args);
    template<typename Method, auto Handler>
    static Route route();
    static const QHash<QString, Call> &routes();
    runtime::Task<QCborValue> dispatch(QString method, QCborValue args);

    runtime::Task<QCborValue> nativeInit();
    runtime::Task<QCborValue> setupTunnel(ipc::control::SetupTunnel request);
    runtime::Task<QCborValue> nothingToDo();
    runtime::Task<QCborValue> setKillSwitchPolicy(ipc::control::SetKillSwitchPolicy request);
    runtime::Task<QCborValue> connect(ipc::control::Connect request);
    runtime::Task<QCborValue> startSavedTunnel();
    runtime::Task<QCborValue> disconnect();
    runtime::Task<QCborValue> statusAnswer();
    runtime::Task<QCborValue> tunnelStatistics();
    runtime::Task<QCborValue> runningPeerPublicKey();
    runtime::Task<QCborValue> runningKillSwitch();
    runtime::Task<QCborValue> savedTunnelLocation();
    runtime::Task<QCborValue> killSwitchState();
    runtime::Task<QCborValue> restartTunnel();
    runtime::Task<QCborValue> reconfigure(ipc::control::Reconfigure request);
    runtime::Task<QCborValue> restorePreviousTunnel();
    runtime::Task<QCborValue> removeTunnelConfiguration(ipc::control::RemoveTunnelConfiguration request);
    runtime::Task<QCborValue> clearTunnelConfiguration(ipc::control::ClearTunnelConfiguration request);
    // Ends the tunnel and forgets its configuration: the whole profile, or only what it connects to.
    runtime::Task<void> forgetTunnel(bool removeProfile);
    runtime::Task<QCborValue> logDecision(ipc::control::LogDecision request);
    runtime::Task<QCborValue> isOtherVpnActive();
    runtime::Task<QCborValue> currentSsid();
    runtime::Task<QCborValue> simulateSleep();
    runtime::Task<QCborValue> simulateWake();
    runtime::Task<QCborValue> measureLatency(ipc::control::MeasureLatency request);
    runtime::Task<void> startSession(bool appStart);
    // `tell` sends stopTunnel first; a process whose start failed is only ended, as the system does.
    runtime::Task<void> stopSession(std::shared_ptr<Session> session, bool byClient, int reason, bool tell = true);
    // Waits `limit`, messageLimit by default.
    runtime::Task<std::optional<QByteArray>> appMessage(QByteArray data,
                                                        std::optional<runtime::Duration> limit = std::nullopt);
    runtime::Task<QString> reconfigureRunning(QString cfg);

    void onTunnelMessage(const std::shared_ptr<Session> &session, const ipc::Message &message);
    runtime::Task<void> answerTunnelRequest(std::shared_ptr<Session> session, ipc::Request request);
    runtime::Task<QCborValue> answerTunnel(std::shared_ptr<Session> session, ipc::Request request);
    void onSessionEnded(const std::shared_ptr<Session> &session);
    // The tunnel's settings, or none to remove them; its requests take turns.
    runtime::Task<void> setNetwork(std::shared_ptr<Session> session, std::optional<TunnelNetworkSettings> settings);
    runtime::Task<void> applyNetwork(std::shared_ptr<Session> session, TunnelNetworkSettings settings);
    runtime::Task<void> replaceNetwork(std::shared_ptr<Session> session, TunnelNetworkSettings settings);
    runtime::Task<void> applyDns(std::shared_ptr<Session> session, TunnelNetworkSettings settings);
    void removeNetwork(const std::shared_ptr<Session> &session);
    void takeBackNetwork();
    // Brings the kill-switch table in line with the profile; true when it is in force now. A table
    // that cannot be installed throws; one that cannot be removed only with `removalMustSucceed`
    // (it is logged either way).
    bool reconcileFirewall(bool removalMustSucceed = false);
    // True when a restart can be answered by the firewall alone; throws when the firewall fails.
    bool changeKillSwitchInPlace();
    bool killSwitchWanted() const;
    // Reads the attached networks; when they changed, the routing rules get them. True when they
    // changed.
    bool readAttachedNetworks();
    // Reads them and, when they changed, the kill-switch table follows where it is in force.
    void followAttachedNetworks();
    void refuseOnSystemNamespace() const;
    void scheduleOnDemand();
    void startOnDemand();
    void publishStatus();
    void log(const QString &line) const;
    std::optional<Profile> profile() const;
    Profile requireProfile() const;

    ServiceConfig config_;
    ServiceParts parts_;
    std::function<void(const ipc::Event &event)> onEvent_;
    std::shared_ptr<Session> session_;
    QString lastStatus_;
    bool userDisconnected_ = false;
    runtime::Duration onDemandDelay_;
    runtime::Timer onDemandTimer_;
    std::uint64_t nextSessionId_ = 1;
    int latencyProbes_ = 0;
    // The last attached networks read; none before the first read.
    std::optional<AttachedNetworks> attached_;
    runtime::Liveness liveness_;
};

} // namespace velmor::vpn_service
