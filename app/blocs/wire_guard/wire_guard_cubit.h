#pragma once

#include "blocs/wire_guard/connection_attempt.h"
#include "blocs/wire_guard/endpoint_validator.h"
#include "blocs/wire_guard/engine_phase.h"
#include "blocs/wire_guard/kill_switch_profile_writer.h"
#include "blocs/wire_guard/wire_guard_cubit_state.h"
#include "runtime/async.h"
#include "runtime/completer.h"
#include "runtime/liveness.h"
#include "runtime/scheduler.h"
#include "runtime/serial_chain.h"
#include "runtime/state_holder.h"
#include "services/app_lifecycle.h"
#include "services/connectivity_service.h"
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
class EnvironmentController;
class Settings;
struct ServerLocation;
class VpnService;
class WireguardAdapter;
class WgKeyService;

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
        // Recovery's platform: lifecycle changes, desktop notices and the captive-portal check
        // address; the system's when absent.
        std::shared_ptr<AppLifecycle> lifecycle;
        std::shared_ptr<DesktopNotifications> notifications;
        std::optional<QString> captivePortalUrl;
        // The system's connectivity (transports and their changes); the platform's when absent.
        std::shared_ptr<ConnectivitySource> connectivity;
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
    // Completes once the selection preload started with the engine has run: the remembered
    // selection is in the state then (or none was stored).
    runtime::Future<void> selectionPreload() const { return preloadDone_.future(); }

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

    // What the current operation began for (closed once the engine is closed).
    EnginePhase phase() const { return isClosed() ? EnginePhase::closed : phase_; }

    // --- Account, environment and permission transitions -------------------------------------
    // What the onboarding's profile request came to; text form "VpnProfileRequest.<name>".
    enum class VpnProfileRequest { granted, timedOut, notAdded, alwaysOn, adminBlocked };
    static QString vpnProfileRequestText(VpnProfileRequest request);

    static constexpr runtime::Duration kAccountResetLimit{15000};
    static constexpr runtime::Duration kDeviceReleaseBudget{13000};
    static constexpr runtime::Duration kDeviceRemovalLimit{4000};
    static constexpr runtime::Duration kDeviceRemovalRetryWait{1000};
    static constexpr int kDeviceReleaseAttempts = 3;

    // Sign-out: tears the account's VPN state down on the connection queue (the tunnel first, then
    // this device's release on the backend over the direct path, then the key pair). Fails with
    // TimeoutException "VPN is still stopping. Retry sign-out when it stops." after 15 s (the
    // engine stays blocked until the tear-down reaches its next check), or with its failure.
    runtime::Task<void> resetForNewAccount();
    // An environment switch: blocking stops every step of the engine at its next check;
    // unblocking (one ends every block) aligns the state with the native tunnel.
    void blockEnvironmentMutations(bool block);
    runtime::Task<void> drainEnvironmentOperations();
    // Account hooks without an effect on this platform.
    runtime::Task<void> markSignedIn();
    void signedOutBlockLiftShown();
    // The onboarding step that installs the VPN profile.
    runtime::Task<VpnProfileRequest> requestVpnProfilePermission();
    // The permission-declined dialog's retry: sets the profile up again and connects.
    void retryVpnSetup();
    // Stores the DNS-filtering choice; true when a reconnection was started to apply it.
    runtime::Task<bool> setUseVelmorDns(bool value);
    // The 1-s statistics poll only feeds what is on screen: while connected it runs only while a
    // screen shows the statistics, and reads at once when one shows them again. The handshake and
    // traffic checks read statistics on their own cadence either way.
    void setStatisticsShown(bool shown);

private:
    struct AccountReset;
    runtime::Task<void> accountTeardown(std::shared_ptr<AccountReset> reset,
                                        std::shared_ptr<EnvironmentController> controller);
    runtime::Task<void> finishAccountReset(runtime::Future<void> teardown,
                                           std::shared_ptr<EnvironmentController> controller);
    runtime::Task<bool> releaseThisDevice(int attempts, runtime::Duration budget);
    bool reapplyWhereTunnelRuns();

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
    // Least behaviour of the monitors that the start and the status listener call.
    void handleNativeStatusError(std::exception_ptr error);

    // --- Connection attempts ----------------------------------------------------------------
    runtime::Task<void> requestUserConnection(QString location);
    runtime::Task<void> requestConnection(QString location, bool persistSelection = true, bool recovery = false);
    runtime::Task<void> serializeConnection(std::function<runtime::Task<void>()> action);
    runtime::Task<void> runAttempt(int operation, QString location, bool persistSelection, bool recovery);
    runtime::Task<void> attemptBody(int operation, QString location, bool persistSelection, bool recovery,
                                    ConnectionAttemptDeadline deadline);
    runtime::Task<void> mapAttemptFailure(int operation, bool recovery, std::exception_ptr error);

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
    // Stops the tunnel after a failure and shows where the stop ended (disconnected or still
    // disconnecting); none when the operation lost the state or the kill switch kept the tunnel
    // (its notice is shown then).
    runtime::Task<std::optional<NativeStop>> stopAfterFailure(QString source, int operation);
    runtime::Task<void> stopNative();
    runtime::Task<bool> nativeIsInactive();
    void forceDisconnectedState(std::optional<int> nativeReadEpoch = std::nullopt);
    runtime::Task<wireguard_plugin::ConnectionStatus>
    readNativeStatus(std::optional<runtime::Duration> timeout = std::nullopt);
    runtime::Task<wireguard_plugin::ConnectionStatus> nativeStatusOrUnknown();
    runtime::Task<std::optional<QString>> savedAppleTunnelLocation();
    void noteNativeTunnel(wireguard_plugin::ConnectionStatus status);
    void invalidateNativeDisconnected();
    void nativeMayStart();
    bool confirmInactive(wireguard_plugin::ConnectionStatus status, int epoch);
    void confirmInactiveLater(wireguard_plugin::ConnectionStatus status, int epoch);
    void confirmNativeDisconnected(int epoch);

    // --- Kill switch ---------------------------------------------------------------------------
    runtime::Task<bool> statusIsBlocked();
    // A live switch superseded by a kill-switch restart: its location when its peer runs.
    runtime::Task<std::optional<QString>> locationOfSupersededSwitch();
    runtime::Task<bool> leavesAppleKillSwitch(bool recovery, int operation);
    runtime::Task<std::optional<bool>> readRunningKillSwitch();
    runtime::Task<void> adoptAppleKillSwitchFromProfile();
    runtime::Task<void> setAppleKillSwitch(bool on);
    runtime::Task<bool> appleTunnelRunning();
    runtime::Task<void> restartAppleTunnelForKillSwitch(bool on = true,
                                                        std::optional<QString> liftedLocation = std::nullopt);
    runtime::Task<void> killSwitchRestartStep(int operation, bool on, QString location,
                                              std::optional<QString> liftedLocation);
    void settleKillSwitchInPlace(bool on, const QString &location);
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

    // --- Connection monitors: statistics, handshake health, passive probes, network events ------
    // Acceptance starts all four and resets their bookkeeping; every end of a connection stops
    // them (and drops a pending check request).
    void startConnectionMonitors();
    void stopConnectionMonitors();
    void startGettingStats();
    void stopGettingStats();
    void armStatisticsPoll();
    void statisticsTick();
    runtime::Task<std::optional<wireguard_plugin::TunnelStatistics>> readTunnelStatistics(int reading);
    runtime::Task<void>
    pollTunnelStatistics(int operation, runtime::Future<std::optional<wireguard_plugin::TunnelStatistics>> reading);
    void startHandshakeHealthChecks();
    void stopHandshakeHealthChecks();
    runtime::Task<void> checkHandshakeHealth();
    // The handshake age, re-measured after pushing traffic through the tunnel when it is stale.
    runtime::Task<std::chrono::milliseconds> handshakeAgeAfterNudge(std::chrono::milliseconds age);
    void startPassiveConnectivityProbes();
    void stopPassiveConnectivityProbes();
    runtime::Task<void> checkConnectivity(bool skipCaptivePortal = false);
    bool isOnCellular() const;
    void startNativeNetworkChangeListener();
    void stopNativeNetworkChangeListener();
    void onNativeNetworkChange(const wireguard_plugin::NetworkChange &change);

    runtime::Timer statsTimer_;
    bool statsActive_ = false;
    bool statisticsShown_ = false;
    std::optional<int> statsReading_; // the reading in flight
    int statsReadings_ = 0;
    runtime::Timer handshakeTimer_;
    // Handshake checks in a row whose reading gave nothing (ran out its limit, or none).
    int healthReadingsMissed_ = 0;
    runtime::Timer probeTimer_;
    runtime::Subscription networkChangeSubscription_;
    bool checkRequested_ = false;
    bool probeInFlight_ = false;
    int probeFailures_ = 0;
    // Monotonic: when the tunnel last reported "transport_changed".
    std::optional<std::chrono::nanoseconds> lastTransportChange_;
    // The transports the connectivity facility reported last; none until it has.
    std::optional<ConnectivityResults> lastConnectivity_;
    // The system's connectivity, watched from start-up for the engine's whole life.
    void initializeConnectivityWatchers();
    void onConnectivityChanged(ConnectivityResults results);
    void connectivitySettled(ConnectivityResults results);
    runtime::Task<void> confirmNetworkLost();
    static bool hasNetworkTypeChanged(const ConnectivityResults &previous, const ConnectivityResults &next);
    std::shared_ptr<ConnectivitySource> connectivitySource_;
    runtime::Subscription connectivitySubscription_;
    std::optional<ConnectivityResults> lastStreamConnectivity_;
    runtime::Timer connectivityDebounce_;
    runtime::Timer networkLostTimer_;

    // --- Double-VPN guard ---------------------------------------------------------------------
public:
    // The user's answer to the double-VPN prompt: connectAnyway starts the held request inside
    // our network; with remember, stay and connectAnyway are kept for the prompt's Wi-Fi name.
    runtime::Task<void> resolveDoubleVpnPrompt(DoubleVpnChoice choice, bool remember);
    // Removes the answer remembered for a Wi-Fi network.
    runtime::Task<void> forgetDoubleVpnChoice(QString networkName);

private:
    // The network a check ran on.
    struct DoubleVpnNetwork {
        bool ethernet = false;
        std::optional<QString> ssid;
        bool wifi = false;
        bool operator==(const DoubleVpnNetwork &) const = default;
    };
    // Whether the traffic already leaves through our network or another VPN; the label is the
    // location the backend names.
    struct DoubleVpnEgress {
        QString label;
    };
    runtime::Task<DoubleVpnDecision> evaluateDoubleVpnGuard();
    runtime::Task<std::optional<DoubleVpnNetwork>> doubleVpnNetwork();
    runtime::Task<std::optional<DoubleVpnEgress>> doubleVpnEgress();
    runtime::Task<std::optional<QString>> doubleVpnWifiName();
    // The connectivity facility's current transports; the platform's when unset.
    std::function<runtime::Task<ConnectivityResults>()> doubleVpnConnectivity_;

    // Publishes unless the engine is closed or its session was retired.
    bool emit(WireGuardCubitState next);
    void emitErrorIfNew(const QString &text);
    void scheduleErrorAutoClear();
    // Begins an operation: a new number that supersedes every older one. Without a phase it
    // finishes the work of the operation it supersedes and keeps that phase.
    int beginOperation();
    int beginOperation(EnginePhase phase);
    // The one place the phase changes, logged once per change. Work of its own takes the phase
    // over (a later end of an earlier work leaves it alone); a refinement of the current work
    // (an attempt that turns out to be a live switch) keeps its owner. Idle while a forced
    // reconnect still runs is the forced reconnect.
    void enterPhase(EnginePhase next, bool ownWork = true);
    // The work that entered the phase with `token` has ended: idle unless later work took over.
    void leavePhase(int token);
    // Leaves the phase when the scope ends, on every path.
    struct PhaseScope {
        WireGuardCubit *engine;
        runtime::LivenessGuard alive;
        int token;
        ~PhaseScope() {
            if (alive) {
                engine->leavePhase(token);
            }
        }
    };
    PhaseScope phaseScope() { return PhaseScope{this, liveness_.guard(), phaseToken_}; }
    // The user's stop, an environment switch or the close: no step may start the tunnel.
    bool stopping() const;
    bool environmentBlocked() const { return phase_ == EnginePhase::environmentBlocked; }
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
    EnginePhase phase_ = EnginePhase::idle;
    // Raised by every work that enters a phase of its own.
    int phaseToken_ = 0;
    // A step of the connection queue runs (also one whose operation was superseded meanwhile).
    bool attemptRunning_ = false;
    bool tunnelSetUp_ = false;
    runtime::SerialChain connectionQueue_;
    bool nestedTunnel_ = false;
    std::optional<PendingUserRequest> pendingUserRequest_;
    std::optional<HeldPromptRequest> heldPromptRequest_;
    runtime::Future<void> environmentReconcile_ = completedFuture();
    std::optional<runtime::Future<void>> statusErrorReconcile_;
    int statusErrorReconcileRun_ = 0;
    runtime::Task<void> reconcileAfterStatusError(int operation, int run);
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
    runtime::Completer<void> preloadDone_;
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
    // Every write of the VPN profile, the connect block's hold and the toggles' change generation.
    std::unique_ptr<KillSwitchProfileWriter> profileWriter_;
    runtime::Timer reconcileTimer_;
    bool reconcileRunning_ = false;
    // The reconcile's back-off: restarts that did not bring the running tunnel to the setting.
    int reconcileFailures_ = 0;
    std::chrono::nanoseconds reconcileQuietUntil_{0};
    bool reconcileGaveUp_ = false;
    // Set while the reconcile's own restart runs: its acceptance keeps the back-off.
    bool reconcileRestarting_ = false;

    // --- Resume and recovery ---------------------------------------------------------------------
public:
    // The application lifecycle observer (registered at construction): resumed starts the
    // resume check, paused records when.
    void didChangeAppLifecycleState(AppLifecycleState lifecycle);

    // The "not protected" notice's key, shared with the tunnel's own notice.
    static constexpr int kProtectionLiftedNotice = 424243;
    static constexpr runtime::Duration kAppleTunnelWatchPeriod{15000};
    // How long the tunnel's own retries are given after a forced reconnect leaves them to it.
    static constexpr runtime::Duration kTunnelRetriesWindow{60000};

private:
    struct ForceReconnectDetails {
        std::optional<qint64> handshakeAgeSec;
        std::optional<qint64> sleepDurationSec;
    };
    runtime::Task<void> checkConnectionOnResume();
    runtime::Task<void> resumeCheckConnected(int operation);
    runtime::Task<void> forceReconnect(QString reason, ForceReconnectDetails details = {});
    runtime::Task<void> forceReconnectSteps(int operation, QString location);
    runtime::Task<bool> recoveryConnection(QString location);
    runtime::Task<void> reconcileNativeState(int operation, bool terminateOnFailure = false);
    runtime::Task<void> terminateAfterStatusLoss();
    // Adopts a tunnel that runs natively; an empty location is none. Acts only while
    // `operation` is the current one.
    runtime::Task<void> observeNativeConnection(QString location, int operation);
    runtime::Task<void> adoptNativeTunnel(int operation, QString location, std::shared_ptr<bool> failed);
    void startAppleTunnelWatch();
    runtime::Task<void> watchAppleLift();
    runtime::Task<void> endTunnelRetries(wireguard_plugin::ConnectionStatus status, int operation, int epoch,
                                         bool expired);
    runtime::Task<bool> appleTunnelLifted();
    void showAppleLifted(bool notify);
    runtime::Task<void> notifyProtectionLifted();
    runtime::Task<bool> detectCaptivePortal();
    bool tunnelRetriesExpired() const;
    // The bookkeeping that other steps reset: a connection request (all of it unless it is a
    // recovery), the refusal, the acceptance and the user's disconnect.
    void resetRecoveryForRequest(bool recovery);
    void resetRecoveryOnRefusal();
    void resetRecoveryOnAccept();
    void resetRecoveryOnDisconnect();
    // The forced reconnect is over: its flag is cleared and its phase left.
    void endForcedReconnect();

    std::shared_ptr<AppLifecycle> lifecycle_;
    runtime::Subscription lifecycleSubscription_;
    std::shared_ptr<DesktopNotifications> notifications_;
    QString captivePortalUrl_;
    bool appInForeground_ = true;
    std::optional<runtime::WallTime> pausedAt_;
    bool forcedReconnectRunning_ = false;
    // Which forced reconnect holds the flag: the one that set it clears it when it ends.
    int forcedReconnectSerial_ = 0;
    std::optional<runtime::WallTime> reconnectStartedAt_;
    bool waitingForTunnelRetries_ = false;
    std::optional<std::chrono::nanoseconds> tunnelRetriesSince_; // the stopwatch; none: stopped
    runtime::Timer appleTunnelWatch_;
};

} // namespace velmor
