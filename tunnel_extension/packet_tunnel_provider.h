#pragma once

// The tunnel process's provider: block-first start, attempts with their handshake wait, the
// blocked state with back-off retries and in-place recovery, giving up without the kill switch,
// the path and handshake monitors, provider messages, the engine readings and session traffic,
// the start-error file and the stop.
//
// All state lives on the event loop's thread and every step that waits is a coroutine that
// checks afterwards whether the provider still exists, so the state queue and transition lock of
// a multi-threaded provider become plain member access here.

#include "path_monitor.h"
#include "provider_host.h"
#include "runtime/async.h"
#include "runtime/liveness.h"
#include "runtime/scheduler.h"
#include "shared_container.h"
#include "tunnel_log.h"
#include "wireguard_backend.h"

#include <QByteArray>
#include <QCborMap>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace velmor::tunnel {

// Byte totals of one tunnel session, carried across engine restarts and updates.
struct SessionTraffic {
    std::uint64_t baseReceived = 0;
    std::uint64_t baseSent = 0;
    std::uint64_t lastReceived = 0;
    std::uint64_t lastSent = 0;
    std::optional<std::uint16_t> lastDevice;

    std::uint64_t totalReceived() const;
    std::uint64_t totalSent() const;
    void fold(bool reset);

    friend bool operator==(const SessionTraffic &, const SessionTraffic &) = default;
};

// Our own error domain and its codes.
inline constexpr const char *kTunnelErrorDomain = VELMORVPN_TUNNEL_ERROR_DOMAIN;
inline constexpr int kRestartRequestedCode = 1;
inline constexpr int kServerUnreachableCode = 2;
inline constexpr int kOpenAppToReconnectCode = 3;

class PacketTunnelProvider {
public:
    using BackendFactory = std::function<std::unique_ptr<WireGuardBackend>()>;
    using PathMonitorFactory = std::function<std::unique_ptr<PathMonitor>()>;
    using StartCompletion = std::function<void(std::optional<ProviderError>)>;
    using StopCompletion = std::function<void()>;
    using ReplyHandler = std::function<void(std::optional<QByteArray>)>;

    PacketTunnelProvider(ProviderHost &host, const FileManager &files, const TunnelLog &log,
                         BackendFactory adapterFactory, PathMonitorFactory pathMonitorFactory,
                         runtime::Scheduler &scheduler = runtime::Scheduler::instance());
    ~PacketTunnelProvider();
    PacketTunnelProvider(const PacketTunnelProvider &) = delete;
    PacketTunnelProvider &operator=(const PacketTunnelProvider &) = delete;

    // `options`: the start options ("activationAttemptId", "velmorvpnAppStart"); none for an
    // on-demand start. The completion is called once, unless the provider goes first.
    void startTunnel(std::optional<QCborMap> options, StartCompletion completion);
    // The reason is not looked at. The caller ends the process after the completion.
    void stopTunnel(int reason, StopCompletion completion);
    // A message without a reply handler is ignored entirely.
    void handleAppMessage(QByteArray messageData, ReplyHandler completionHandler);
    // The device goes to sleep: the handshake monitor pauses. The completion is called at once.
    void sleep(std::function<void()> completionHandler);
    // The device woke up: the handshake monitor starts afresh and checks once 2 s later.
    void wake();
    // The service changed the kill switch of the running tunnel without a restart (its firewall
    // carries it): from now on this is the tunnel's kill switch.
    void killSwitchChanged(bool includeAllNetworks);

    static constexpr double handshakeStaleThreshold = 180.0;

private:
    friend struct PacketTunnelProviderTestAccess;

    struct ByteCounters {
        std::uint64_t received = 0;
        std::uint64_t sent = 0;
        std::optional<std::uint16_t> listenPort;
    };

    // The saved profile, or why it could not be read: a read that failed is not an absence.
    struct ProfileReading {
        std::optional<TunnelProviderProtocol> protocol;
        std::optional<QString> failure;
    };

    WireGuardBackend &adapter();

    runtime::Task<void> runStart(std::optional<QCborMap> options, StartCompletion completion);
    runtime::Task<void> runStop(StopCompletion completion);
    runtime::Task<void> replyWithRuntimeConfiguration(ReplyHandler completionHandler);
    QByteArray stateReply() const;
    void requestRestart();
    runtime::Task<void> reconfigure(QString digest, int attempt, ReplyHandler completionHandler);
    runtime::Task<std::optional<QString>> savedWgQuickConfig();
    runtime::Task<bool> applyToRunning(wg::WgQuickConfig configuration);

    static std::optional<wg::WgQuickConfig> tunnelConfiguration(const TunnelProviderProtocol &protocol,
                                                                const TunnelLog &log);
    static std::optional<PacketTunnelNetworkSettings> blockingSettings(const wg::WgQuickConfig &configuration);
    static PacketTunnelNetworkSettings fallbackBlockingSettings();
    runtime::Task<std::optional<ProviderError>> installBlockingSettings(PacketTunnelNetworkSettings settings);

    static std::optional<double> latestHandshake(const QString &runtimeText);
    static std::optional<ByteCounters> byteCounters(const QString &runtimeText);
    void recordTraffic(const std::optional<QString> &runtimeText);
    static QString describe(const WireGuardBackendError &error);

    runtime::Task<bool> startBackend(wg::WgQuickConfig configuration);
    // Every reading of the engine goes through here, so unanswered ones are counted in a row.
    runtime::Task<EngineReading> readEngine();
    runtime::Task<std::optional<WireGuardBackendError>> updateBackend(wg::WgQuickConfig configuration);
    runtime::Task<void> stopBackend();
    runtime::Task<bool> awaitHandshake(double since);
    runtime::Task<void> finishAttempt(double since);
    void attemptSucceeded();
    runtime::Task<void> attemptFailed(QString reason);
    void enterBlocked(const QString &reason, bool retry);
    runtime::Task<void> recoverBackend(QString trigger);
    // The engine's process ended by itself: block at once and start a new one under the retry rules.
    void engineExited(const QString &how);
    // The engine is gone or useless: unless an attempt runs or a retry is pending, block now
    // with `reason` and let the retry rules start a new one.
    void blockForNewEngine(const QString &reason);
    // Ends an engine that runs but does not answer, without asking it anything first.
    runtime::Task<void> dropUnresponsiveEngine();
    // Ends it and blocks for a new one under the retry rules.
    runtime::Task<void> replaceUnresponsiveEngine();
    runtime::Task<void> installFallbackBlock();
    // `why`: the error line; retries running out and a configuration gone say different things.
    void lift(const QString &why);

    void startPathMonitor();
    void stopPathMonitor();
    void pathUpdate(const NetworkPath &path);
    void startHandshakeMonitor();
    void stopHandshakeMonitor();
    runtime::Task<void> checkHandshakeStaleness();
    void postNetworkChangeNotification(const QString &type, const QString &interfaceType);
    void pulseReasserting();

    runtime::Task<ProfileReading> readProfile();
    // At start: a few reads, a moment apart, before a profile that cannot be read fails the start.
    runtime::Task<ProfileReading> readProfileAtStart();
    // The kill switch of the live profile; the one in force (read at start or changed in place since)
    // when the profile cannot be read.
    runtime::Task<bool> readKillSwitch();
    void writeVpnIsConnected(bool value);
    void publishState();
    double nowSeconds() const;

    ProviderHost &host_;
    const FileManager &files_;
    const TunnelLog &log_;
    BackendFactory adapterFactory_;
    PathMonitorFactory pathMonitorFactory_;
    runtime::Scheduler &scheduler_;
    DefaultsStore sharedDefaults_;
    DefaultsStore standardDefaults_;

    std::unique_ptr<WireGuardBackend> backend_;
    std::unique_ptr<PathMonitor> pathMonitor_;
    QString lastInterfaceType_ = QStringLiteral("unknown");
    runtime::Timer pathDebounceWorkItem_;
    runtime::Timer handshakeTimer_;
    runtime::WallTime lastHandshakeCheckTime_;
    // The latest handshake a reading showed: the age of an engine that stopped answering.
    std::optional<double> lastSeenHandshake_;
    bool handshakeStaleNotified_ = false;
    // Readings in a row the running engine left unanswered while its process lived.
    int unansweredReadings_ = 0;
    runtime::Timer reassertingReset_;
    runtime::Timer postWakeCheck_;
    std::optional<ErrorNotifier> errorNotifier_;
    std::optional<QString> blockedReason_;
    std::int64_t failures_ = 0;
    bool handshakeConfirmed_ = false;
    // Read at start; a change in place replaces it. The "killSwitch" reply and the fallback.
    std::optional<bool> startedWithKillSwitch_;
    runtime::Timer retryWorkItem_;
    bool stopping_ = false;
    bool recovering_ = false;
    bool backendRunning_ = false;
    std::optional<double> attemptBaseline_;
    std::optional<runtime::WallTime> sessionStartedAt_;
    SessionTraffic sessionTraffic_;
    bool lifted_ = false;
    bool stopped_ = false;
    QString publishedState_;

    runtime::Liveness liveness_;
};

} // namespace velmor::tunnel
