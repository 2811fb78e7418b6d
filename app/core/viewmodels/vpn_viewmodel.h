#pragma once

#include "blocs/servers/servers_cubit.h"
#include "blocs/wire_guard/endpoint_validator.h"
#include "blocs/wire_guard/wire_guard_cubit_state.h"
#include "repository/models/server_location.h"
#include "runtime/async.h"
#include "runtime/liveness.h"
#include "runtime/scheduler.h"
#include "runtime/state_holder.h"
#include "services/vpn_error_handler.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

namespace velmor {

class WireGuardCubit;

enum class VpnConnectionStatus { disconnected, connecting, connected, disconnecting };

// "VpnConnectionStatus.<name>"
QString vpnConnectionStatusText(VpnConnectionStatus status);

// The connection as the screens show it: flat display values. Compared by value.
struct VpnUiState {
    std::optional<QString> serverName;
    std::optional<QString> selectedServerId;
    std::optional<QString> country;
    std::optional<QString> city;
    // Lower-case ISO 3166 alpha-2.
    std::optional<QString> countryCode;
    std::optional<QString> connectedServerId;
    std::optional<QString> endpointIp;
    std::optional<qint64> ping; // milliseconds
    VpnConnectionStatus status = VpnConnectionStatus::disconnected;
    std::optional<QString> publicIp;
    std::optional<QString> connectedSince;
    std::optional<QString> downloadSpeed;
    std::optional<QString> uploadSpeed;
    std::optional<QString> downloaded;
    std::optional<QString> uploaded;
    // A message token.
    std::optional<QString> error;
    bool killSwitchEnabled = false;
    bool allowLocalNetwork = false;
    bool killSwitchBlocking = false;
    bool notProtected = false;
    std::optional<AccountRefusal> accountRefusal;
    bool selectionPending = false;
    bool isReconnecting = false;

    friend bool operator==(const VpnUiState &, const VpnUiState &) = default;
};

// What the view model uses of the connection engine: its states and the screens' commands.
class VpnEngine {
public:
    virtual ~VpnEngine() = default;
    virtual runtime::StateHolder<WireGuardCubitState> &states() = 0;
    virtual runtime::Task<void> onConnectPressed() = 0;
    virtual runtime::Task<void> onDisconnectPressed() = 0;
    virtual runtime::Task<void> toggleKillSwitch(bool on) = 0;
    virtual runtime::Task<void> toggleAllowLocalNetwork(bool allow) = 0;
    // Whether the new choice was applied to a running or starting tunnel.
    virtual runtime::Task<bool> setUseVelmorDns(bool use) = 0;
    virtual void cacheServerEndpoints(const QList<ServerLocationPtr> &locations) = 0;
    // Whether a screen shows the tunnel's statistics (the engine polls them only then).
    virtual void setStatisticsShown(bool shown) = 0;

    // The connection engine itself.
    static std::shared_ptr<VpnEngine> of(std::shared_ptr<WireGuardCubit> cubit);
};

// The screens' view of the connection engine and the catalogue. Forwards the screens'
// commands, hides error texts after a while and resolves the endpoint's address for display.
class VpnViewModel : public runtime::StateHolder<VpnUiState> {
public:
    using CatalogueStates = runtime::StateHolder<ServersCubitState>;

    static constexpr runtime::Duration kErrorHide{10000};
    static constexpr runtime::Duration kLookupLimit{1000};

    VpnViewModel(std::shared_ptr<WireGuardCubit> engine, std::shared_ptr<ServersCubit> servers);
    // `hostLookup` resolves endpoint hosts; the system's resolver when absent.
    VpnViewModel(std::shared_ptr<VpnEngine> engine, std::shared_ptr<CatalogueStates> servers,
                 HostLookup hostLookup = {});
    ~VpnViewModel() override;

    // The connect button: connects, or disconnects while connected or connecting.
    runtime::Task<void> connect();
    // Starts the user's disconnect without waiting for it.
    void disconnect();
    runtime::Task<void> toggleKillSwitch(bool value);
    runtime::Task<void> toggleAllowLocalNetwork(bool value);
    runtime::Task<bool> setUseVelmorDns(bool value);
    // Hides the error text until the engine's error changes.
    void clearError();
    // Held by a screen while it shows the speeds and the session's traffic: the engine reads
    // them only while one is held.
    runtime::Subscription showStatistics();

    // Stops following the engine and the catalogue, then stops publishing.
    void close() override;

    // "999 B", "1.5 kB", "2.5 MB", "1.23 GB".
    static QString formatBytes(qint64 bytes);
    // "0 Kbps" for no traffic, else bits per second as "800 bps", "1.6 Kbps", "1.0 Mbps".
    static QString formatSpeed(double bytesPerSecond);
    // The host of "host:port" or "[v6]:port"; none for a blank text.
    static std::optional<QString> endpointHost(const QString &endpoint);
    // "Germany - Frankfurt 2" gives "Frankfurt".
    static QString cityOfLabel(const QString &label);

private:
    void onEngineState(const WireGuardCubitState &state);
    void onCatalogueState(const ServersCubitState &state, bool andRefresh);
    void refresh();
    void cancelStaleRetries();
    runtime::Task<void> resolveEndpoint(QString endpoint, QString host);
    void scheduleRetry(const QString &endpoint);

    std::shared_ptr<VpnEngine> engine_;
    std::shared_ptr<CatalogueStates> servers_;
    HostLookup hostLookup_;
    runtime::Subscription wgSub_;
    runtime::Subscription serversSub_;
    // Rates come from the counters' change between two mappings.
    qint64 lastDownload_ = 0;
    qint64 lastUpload_ = 0;
    std::optional<std::chrono::nanoseconds> lastSampleAt_;
    int statisticsViewers_ = 0;
    runtime::Timer errorHideTimer_;
    // The engine's error text that was hidden; it stays hidden while the engine holds it.
    std::optional<QString> hiddenError_;
    // Endpoint text to resolved address; kept for the view model's life.
    QHash<QString, QString> endpointIps_;
    QSet<QString> resolvingEndpoints_;
    std::map<QString, runtime::Timer> endpointRetryTimers_;
    QHash<QString, int> endpointRetryCounts_;
    // The endpoint of the connected tunnel; lookups and retries run only for it.
    std::optional<QString> trackedEndpoint_;
    std::optional<QList<ServerLocationPtr>> lastServers_;
    runtime::Liveness liveness_;
};

} // namespace velmor
