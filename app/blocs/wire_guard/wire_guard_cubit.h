#pragma once

#include "blocs/wire_guard/connection_attempt.h"
#include "blocs/wire_guard/endpoint_validator.h"
#include "blocs/wire_guard/wire_guard_cubit_state.h"
#include "runtime/async.h"
#include "runtime/completer.h"
#include "runtime/liveness.h"
#include "runtime/scheduler.h"
#include "runtime/serial_chain.h"
#include "runtime/state_holder.h"
#include "services/wire_guard/readiness.h"
#include "services/wire_guard/wireguard_config.h"
#include "wireguard_plugin.h"

#include <QHash>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmor {

class Api;
class Settings;
struct ServerLocation;
class VpnService;
class WireguardAdapter;
class WgKeyService;

// The options of one queued kill-switch write of the engine.
struct KillSwitchWrite {
    std::optional<bool> killSwitch; // none: the stored setting, and nothing is stored
    bool connecting = false;
    bool savedTunnel = false;
    bool accepting = false; // implies savedTunnel
};

// The VPN connection engine. Publishes one WireGuardCubitState at a time; every asynchronous
// step takes an operation number and, after each wait, acts only while it still owns it.
class WireGuardCubit : public runtime::StateHolder<WireGuardCubitState> {
public:
    struct Dependencies {
        // The session's settings; the current session's when absent.
        std::shared_ptr<Settings> settings;
        std::shared_ptr<VpnService> vpnService;
        std::shared_ptr<WireguardAdapter> adapter;
        std::shared_ptr<WgKeyService> keyService;
        // The session view's backend client, whose pooled connections a tunnel change drops.
        std::shared_ptr<Api> api;
        // Traffic checks: plain clients, the what-is-my-IP services and the backend's address
        // (the shared client's when empty).
        PlainHttpClientFactory plainHttpClients;
        std::optional<QStringList> publicIpServices;
        QString egressBaseUrl;
        // Endpoint host lookups of the engine; the system's resolver when absent.
        HostLookup hostLookup;
    };

    // What a readiness check found: the public address ("" when traffic was verified without
    // one) and the status generation at the start of the pass that found it.
    struct ReadinessResult {
        QString ip;
        int nativeEpoch = 0;
    };

    static constexpr runtime::Duration kErrorAutoClear{10000};

    explicit WireGuardCubit(Dependencies dependencies = {});
    ~WireGuardCubit() override;

    const std::shared_ptr<Settings> &settings() const { return settings_; }

    // The account state holder's session renewal, asked when provisioning meets a 401.
    void setSessionRenewalHook(SessionRenewalHook hook);
    // The account state holder's sign-out of an ended session; called, not awaited, when an
    // attempt finds that the sign-in has ended.
    void setSessionEndedHook(std::function<void()> hook);

    // Starts the engine once: the remembered selection, the plug-in, the status stream. Every
    // later call waits for the same start.
    runtime::Task<void> deferredInitialize();

    // --- Start, restore and selection ---------------------------------------------------------
    // How a location is selected: the callers that connect pass userStarted; the main screen's
    // automatic choice neither connects nor persists; a tap in the servers list only selects.
    struct SelectionOptions {
        bool connectIfDisconnected = true;
        bool persistSelection = true;
        bool userStarted = false;
    };
    // Start-up auto-connect: starts the engine, then connects to the connected, else the
    // selected, else the last stored location, whether or not it was connected before.
    runtime::Task<void> connectOnLaunch();
    // Selects a location; with connectIfDisconnected, starts the user's connection to it (a
    // running tunnel moves to it).
    void onServerSelected(QString location, SelectionOptions options);
    void onServerSelected(QString location) { onServerSelected(std::move(location), SelectionOptions{}); }
    // The main screen's automatic choice is done.
    void markAutoSelectionSettled();
    // Remembers the catalogue's labels and endpoint hosts; entries are added or replaced.
    void cacheServerEndpoints(const QList<std::shared_ptr<const ServerLocation>> &locations);

    // The connect button: disconnects while connected or connecting, connects otherwise.
    runtime::Task<void> onConnectPressed();
    // Connects to the selected, else the connected, else the last stored location.
    runtime::Task<void> onConnectToSelectedServer();
    // The user's disconnect; completes when its queued stop step has run (at once when ignored).
    runtime::Task<void> onDisconnectPressed();

    // The settings tab's kill switch and local-network toggles; ignored while the environment
    // changes or the engine's session has ended.
    runtime::Task<void> toggleKillSwitch(bool on);
    runtime::Task<void> toggleAllowLocalNetwork(bool allow);

    // After this many reconcile restarts in a row that leave the running tunnel's kill switch
    // different from the setting, the reconcile stops restarting and shows the error. After the
    // n-th of them it waits 2^(n-1) reconcile periods (10, 20, 40 s) before it acts again.
    static constexpr int kReconcileRestartLimit = 3;
    static constexpr runtime::Duration kReconcilePeriod{10000};

    // Raises the operation number and stops publishing; running steps stop at their next check.
    void close() override;

private:
    friend struct WireGuardCubitTestAccess;

    // A connect request of the user while its double-VPN check runs.
    struct PendingUserRequest {
        QString location;
        bool persistSelection = false;
        int operation = 0;
    };
    // A connect request held by a double-VPN prompt.
    struct HeldPromptRequest {
        QString location;
        bool persistSelection = false;
        int operation = 0;
        std::optional<QString> networkName; // the Wi-Fi name
    };

    // A set-up call's options (all optional).
    struct SetupOptions {
        std::optional<int> intent;
        std::optional<ConnectionAttemptDeadline> deadline;
        bool awaitsAnswer = false;
        std::function<bool()> cancelled;
    };
    // One readiness pass: where its time went and what it saw.
    struct ReadinessPass {
        std::optional<wireguard_plugin::ConnectionStatus> status;
        std::chrono::nanoseconds statusTime{0};
        std::chrono::nanoseconds handshakeTime{0};
        std::chrono::nanoseconds addressTime{0};
        bool freshHandshake = false;
        std::optional<qint64> receivedBytes;
    };
    // The outcome of a native stop.
    struct NativeStop {
        bool killSwitchKept = false;
        bool stopped = false;
    };
    // What the double-VPN check decided.
    struct DoubleVpnDecision {
        std::optional<DoubleVpnHold> hold; // none: proceed
        bool nested = false;
    };

    // --- Start ----------------------------------------------------------------------------
    runtime::Task<void> preloadLastSelectedServer();
    runtime::Task<void> initialize();
    void onNativeStatus(wireguard_plugin::ConnectionStatus status);
    void startPreload();
    runtime::Task<void> adoptRunningTunnel();
    runtime::Task<void> followConnectedStatus(int operation);
    runtime::Task<void> checkAndRestoreConnection(std::optional<QString> location = std::nullopt,
                                                  bool requireWasConnected = true);
    // Least behaviour of recovery and the monitors that the start and the status listener call.
    runtime::Task<bool> appleTunnelLifted();
    void showAppleLifted(bool notify);
    runtime::Task<void> forceReconnect(QString reason);
    void handleNativeStatusError(std::exception_ptr error);

    // --- Connection attempts ----------------------------------------------------------------
    runtime::Task<void> requestUserConnection(QString location);
    runtime::Task<void> requestConnection(QString location, bool persistSelection = true, bool recovery = false);
    runtime::Task<void> serializeConnection(std::function<runtime::Task<void>()> action);
    runtime::Task<void> runAttempt(int operation, QString location, bool persistSelection, bool recovery);
    runtime::Task<void> attemptBody(int operation, QString location, bool persistSelection, bool recovery,
                                    ConnectionAttemptDeadline deadline);
    runtime::Task<void> mapAttemptFailure(int operation, bool recovery, std::exception_ptr error);
    runtime::Task<DoubleVpnDecision> evaluateDoubleVpn();

    // --- One location -------------------------------------------------------------------------
    runtime::Task<void> connectLocation(QString location, int operation, ConnectionAttemptDeadline deadline,
                                        bool recovery);
    runtime::Task<void> stopNativeForConnection();
    void dropPooledConnections();

    // --- Set-up, start, endpoint --------------------------------------------------------------
    runtime::Task<bool> setupAppleTunnelForConnect(int operation);
    runtime::Task<bool> setupTunnelIfNeeded(SetupOptions options);
    static QString systemExtensionMessage(const runtime::PlatformError &error);
    static QString bundleIdentifier();
    runtime::Task<void> finishNativeStart(runtime::Task<void> start, QString location, int operation,
                                          ConnectionAttemptDeadline deadline, std::chrono::nanoseconds stepStart,
                                          std::chrono::nanoseconds totalStart, bool userStarted = false);
    runtime::Task<std::optional<QString>> appleEndpoint(QString location, std::optional<QString> endpoint);
    std::optional<QString> resolvedEndpoint(const QString &location, const std::optional<QString> &endpoint);
    runtime::Task<void> resolveLiveSwitchHost(QString location);
    runtime::Task<QString> lookupEndpointIp(QString host);
    runtime::Task<bool> validateEndpoint(QString config);

    // --- Readiness ----------------------------------------------------------------------------
    runtime::Task<ReadinessResult> waitForTunnelReady(int operation, std::optional<ConnectionAttemptDeadline> deadline,
                                                      bool detectBlockedNetwork = false,
                                                      runtime::Duration within = runtime::Duration(45000));
    runtime::Task<std::optional<QString>> runReadinessPass(int operation, std::shared_ptr<ReadinessPass> pass,
                                                           int generation);
    runtime::Task<bool> hasReadyNativeTunnel(int operation, std::shared_ptr<ReadinessPass> pass);
    runtime::Task<TrafficVerdict> verifyTraffic();
    runtime::Task<std::optional<bool>> velmorEgress();
    runtime::Task<std::optional<QString>> fetchPublicIp();
    runtime::Task<bool> nativeTunnelConnected();
    runtime::Task<std::optional<QString>> readRunningPeerPublicKey();
    runtime::Task<std::optional<qint64>> freshTunnelDownload();
    runtime::Task<void> acceptReadyConnection(QString location, ReadinessResult result, int operation);
    runtime::Task<void> reconnectForChangedDns(QString location);
    runtime::Task<void> endRefusedConnection(int operation, std::exception_ptr error);

    // --- Disconnect and stop ------------------------------------------------------------------
    runtime::Task<void> queuedStop(int operation);
    void startDisconnectFallback();
    runtime::Task<void> disconnectFallbackCheck(int operation);
    runtime::Task<NativeStop> disconnectNativeWithTimeout(QString source);
    runtime::Task<void> stopNative();
    runtime::Task<bool> nativeIsInactive();
    void forceDisconnectedState(std::optional<int> nativeReadEpoch = std::nullopt);
    runtime::Task<wireguard_plugin::ConnectionStatus> readNativeStatus(std::optional<runtime::Duration> timeout = std::nullopt);
    runtime::Task<wireguard_plugin::ConnectionStatus> nativeStatusOrUnknown();
    runtime::Task<std::optional<QString>> savedAppleTunnelLocation();
    void noteNativeTunnel(wireguard_plugin::ConnectionStatus status);
    void invalidateNativeDisconnected();
    void nativeMayStart();
    bool confirmInactive(wireguard_plugin::ConnectionStatus status, int epoch);
    void confirmInactiveLater(wireguard_plugin::ConnectionStatus status, int epoch);
    void confirmNativeDisconnected(int epoch);

    // --- Kill switch ---------------------------------------------------------------------------
    runtime::Task<void> queueAppleProfileWrite(std::function<runtime::Task<void>()> action);
    runtime::Task<bool> queueAppleKillSwitchWrite(std::function<runtime::Task<bool>()> action);
    runtime::Task<bool> writeApplePolicy(bool killSwitch, bool connecting, bool savedTunnel, bool stopping = false);
    runtime::Task<bool> writeAppleKillSwitch(KillSwitchWrite options = {});
    runtime::Task<bool> liftAppleKillSwitch();
    runtime::Task<void> setBlockingWhileConnecting(bool held);
    runtime::Task<bool> appleKillSwitchBlocks();
    runtime::Task<bool> profileBlocks(bool unknown = true);
    runtime::Task<bool> statusIsBlocked();
    runtime::Task<bool> leavesAppleKillSwitch(bool recovery, int operation);
    runtime::Task<std::optional<bool>> readRunningKillSwitch();
    runtime::Task<void> adoptAppleKillSwitchFromProfile();
    runtime::Task<void> setAppleKillSwitch(bool on);
    runtime::Task<bool> appleTunnelRunning();
    runtime::Task<void> restartAppleTunnelForKillSwitch(bool on = true, std::optional<QString> liftedLocation = std::nullopt);
    runtime::Task<void> killSwitchRestartStep(int operation, bool on, QString location,
                                              std::optional<QString> liftedLocation);
    runtime::Task<void> disconnectAfterKillSwitchOff();
    void disconnectAfterRestartStep();
    void ensureAppleReconcileTimer();
    runtime::Task<void> reconcileAppleKillSwitch();
    runtime::Task<void> reconcileTick();
    runtime::Task<void> reconcileAfterQueue(int generation);
    void resetReconcileBackOff();
    runtime::Task<void> applyKillSwitchChangedOnAccept(bool before);
    void showKillSwitchBlocking(const QString &error = QString());
    void showKillSwitchKept(int operation, bool stopped, std::optional<QString> error = std::nullopt);
    runtime::Task<void> adoptKeptTunnel(int operation, QString error);

    // --- Live location switch: a tunnel running with the kill switch changes location in place -
    struct LiveSwitch {
        int operation = 0;
        QString location;
        std::optional<ServerDetails> details; // none until provisioned
        std::optional<QString> previousLocation;
        std::optional<QString> previousPeerKey;
    };
    // What ran when the switch was prepared, read on the profile write queue.
    struct LiveSwitchOrigin {
        std::optional<QString> peerKey;
        std::optional<QString> location;
    };
    bool liveSwitchBelongsTo(int operation) const;
    runtime::Task<bool> prepareLiveSwitch(QString location, int operation, bool killSwitch);
    runtime::Task<void> readLiveSwitchOrigin(std::shared_ptr<LiveSwitchOrigin> origin);
    runtime::Task<void> reconfigureLiveAppleTunnel(QString location, QString config, int operation);
    runtime::Task<void> sendLiveReconfigure(std::shared_ptr<QString> reply, QString location, QString config,
                                            int operation);
    runtime::Task<void> settleLiveAppleSwitch(int operation, std::optional<QString> cause = std::nullopt);
    std::optional<LiveSwitch> liveSwitch_;
    // The last attempt that actually sent its configuration to the plug-in.
    std::optional<int> reconfigureSender_;

    // --- Owned by the monitors and recovery (least behaviour until built) ------------------------
    runtime::Task<void> observeNativeConnection(QString location, int operation);
    void startBlockedWatch();
    runtime::Task<bool> detectCaptivePortal();
    runtime::Task<std::chrono::milliseconds> handshakeAgeAfterNudge(std::chrono::milliseconds age);
    void stopMonitors();

    // Publishes unless the engine is closed or its session was retired.
    bool emit(WireGuardCubitState next);
    void emitErrorIfNew(const QString &text);
    void scheduleErrorAutoClear();
    // Begins an operation: a new number that supersedes every older one.
    int beginOperation();
    bool ownsIntent(int operation) const;
    bool sessionActive() const;
    static runtime::Future<void> completedFuture();
    void logDecision(const QString &text);

    runtime::Task<ServerDetails> getServerDetails(QString locationName);
    // Settings are read and the DNS choice recorded here; the text itself is built by
    // buildTunnelConfig.
    runtime::Task<QString> createTunnelConfig(ServerDetails details, std::optional<QString> endpoint,
                                              QString locationName);

    std::shared_ptr<Settings> settings_;
    std::shared_ptr<VpnService> vpnService_;
    std::shared_ptr<WireguardAdapter> adapter_;
    std::shared_ptr<WgKeyService> keyService_;
    SessionRenewalHook renewSession_;
    std::function<void()> sessionEnded_;
    std::shared_ptr<Api> api_;
    PlainHttpClientFactory plainHttpClients_;
    QStringList publicIpServices_;
    QString egressBaseUrl_;
    HostLookup hostLookup_;
    runtime::Timer errorAutoClear_;
    runtime::Liveness liveness_;

    // Control fields shared by the engine's operations.
    int intent_ = 0;
    bool environmentBlocked_ = false;
    bool stopping_ = false;
    bool attemptRunning_ = false;
    bool tunnelSetUp_ = false;
    runtime::SerialChain connectionQueue_;
    bool nestedTunnel_ = false;
    std::optional<PendingUserRequest> pendingUserRequest_;
    std::optional<HeldPromptRequest> heldPromptRequest_;
    runtime::Future<void> environmentReconcile_ = completedFuture();
    std::optional<runtime::Future<void>> statusErrorReconcile_;
    std::optional<wireguard_plugin::ConnectionStatus> lastNativeStatus_;
    int statusGeneration_ = 0;
    QHash<QString, QString> locationLabels_;
    QHash<QString, QString> endpointHosts_;
    QHash<QString, QString> resolvedEndpoints_;
    // The DNS choice the newest configuration carries, stored as applied once it is accepted.
    std::optional<bool> pendingUseVelmorDns_;
    // A live switch kept the previous configuration.
    bool liveSwitchKeptConfig_ = false;

    // Start.
    bool initStarted_ = false;
    std::optional<runtime::Future<void>> initFuture_;
    runtime::Subscription statusSubscription_;
    // A set-up waiting for the user's approval: the user's disconnect retires it.
    std::shared_ptr<std::function<void()>> pendingSetupRetire_;
    // Disconnect and native bookkeeping.
    runtime::Timer disconnectFallback_;
    int nativeReadEpoch_ = 0;
    int nativeStartCounter_ = 0;
    int nativeStartSeen_ = 0;
    // Kill-switch bookkeeping the attempt keeps for the acceptance.
    bool killSwitchLifted_ = false;
    std::optional<int> killSwitchArmedOperation_;
    std::optional<bool> attemptKillSwitch_;
    std::optional<bool> runningTunnelKillSwitch_;
    bool blockingWhileConnecting_ = false;
    // The toggles' change generation, the profile write queue and the reconcile timer.
    int killSwitchGeneration_ = 0;
    runtime::SerialChain profileWriteQueue_;
    runtime::Timer reconcileTimer_;
    bool reconcileRunning_ = false;
    // The reconcile's back-off: restarts that did not bring the running tunnel to the setting.
    int reconcileFailures_ = 0;
    std::chrono::nanoseconds reconcileQuietUntil_{0};
    bool reconcileGaveUp_ = false;
    // Set while the reconcile's own restart runs: its acceptance keeps the back-off.
    bool reconcileRestarting_ = false;
};

} // namespace velmor
