#pragma once

#include "blocs/servers/server_search_index.h"
#include "blocs/wire_guard/wire_guard_cubit_state.h"
#include "config/settings.h"
#include "repository/models/location_node.h"
#include "repository/models/server_location.h"
#include "runtime/async.h"
#include "runtime/completer.h"
#include "runtime/liveness.h"
#include "runtime/state_holder.h"
#include "runtime/timed_value.h"
#include "services/ping_service.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmor {

class Api;
class VpnService;

namespace detail {
struct ServerPrefetchResult;
}

enum class ServerLoadFilter { all };

// "ServerLoadFilter.all"
QString serverLoadFilterText(ServerLoadFilter filter);

// The catalogue of one account session as the screens see it.
struct ServersCubitState {
    // In the order delivered, with the known latencies applied; absent before the first load.
    std::optional<QList<ServerLocationPtr>> servers;
    // The last load error as display text or message token.
    std::optional<runtime::TimedString> error;
    // Favourite server ids (locName values).
    QSet<QString> favoriteServerIPs;
    // A first load is running.
    bool loading = false;
    ServersOrder serversOrder = ServersOrder::asc;
    bool serversGrouped = false;
    // Trimmed.
    QString searchQuery;
    std::vector<LocationNode> locationTree;
    QSet<QString> expandedNodeIds;
    QString selectedProtocolFilter = QStringLiteral("all");
    ServerLoadFilter selectedLoadFilter = ServerLoadFilter::all;
    QString selectedRegionFilter = QStringLiteral("all");

    static ServersCubitState initial() { return {}; }

    // Records inside the list compare by identity.
    friend bool operator==(const ServersCubitState &, const ServersCubitState &) = default;
};

// One choice of a filter: the value compared with the state's filter field, and its label.
struct ServerFilterOption {
    QString value;
    QString label;
    friend bool operator==(const ServerFilterOption &, const ServerFilterOption &) = default;
};

// The server catalogue of one account session: the list from the older endpoint with the
// versioned one as fallback, favourites, search and filters, the location tree and latencies
// measured while the VPN is down.
class ServersCubit : public runtime::StateHolder<ServersCubitState> {
public:
    using EngineStates = runtime::StateHolder<WireGuardCubitState>;
    // Subscribes a listener to the account's session renewals (an event without payload after
    // every successful token renewal).
    using RenewalStream = std::function<runtime::Subscription(std::function<void()>)>;

    struct Dependencies {
        std::shared_ptr<Api> api;
        RenewalStream sessionRenewals;
        std::shared_ptr<EngineStates> wireGuard;
        // The versioned list's service; one over the shared HTTP client when absent.
        std::shared_ptr<VpnService> vpnService;
        // Domain of servers listed without a host; PingService::vpnServerDomain() when empty.
        QString vpnServerDomain;
    };

    explicit ServersCubit(Dependencies dependencies);
    ~ServersCubit() override;

    // Loads the list when none is held.
    runtime::Task<void> initialize();
    // Loads the list; concurrent calls share one run. Completes when the refresh has ended,
    // whatever its outcome.
    runtime::Task<void> refreshServers();
    // Lets pending work run first, then refreshes.
    runtime::Task<void> forceRefresh();

    // Starts loading the older list for the session of `api` at once, for the first refresh
    // of that session and auth revision to take over.
    static void startPrefetch(std::shared_ptr<Api> api);
    // Drops a pending prefetch (tests, sign-out).
    static void clearPrefetch();

    void toggleFavorite(const ServerLocationPtr &location);
    void setSearchQuery(const QString &query);

    QList<ServerLocationPtr> filteredServers() const;
    // The positions in `servers` of filteredServers(), in order.
    QList<qsizetype> filteredPositions() const;
    bool hasActiveFilters() const;

    // The filter choices a list offers.
    static std::vector<ServerFilterOption> protocolOptions(const QList<ServerLocationPtr> &servers);
    static std::vector<ServerFilterOption> regionOptions(const QList<ServerLocationPtr> &servers);
    // "wireguard" for a location without protocol or with a spelling of WireGuard.
    static QString protocolValue(const ServerLocation &location);
    static std::optional<QString> regionValue(const ServerLocation &location);

    void close() override;

private:
    friend struct ServersCubitTestAccess;
    using PrefetchResult = detail::ServerPrefetchResult;

    // Publishes while open and while the session is active.
    bool emit(ServersCubitState next);
    bool sessionActive() const;
    std::shared_ptr<Settings> settings();

    runtime::Task<void> runRefresh();
    runtime::Task<QList<ServerLocationPtr>> loadPrimary(std::optional<runtime::Future<PrefetchResult>> prefetch);
    runtime::Task<void> applyList(QList<ServerLocationPtr> servers);
    void handleFailure(std::exception_ptr error);
    runtime::Task<void> refreshAfterRenewal();
    static std::optional<runtime::Future<PrefetchResult>> takePrefetch(Api &api);

    QSet<QString> readFavorites();
    void readPreferences();

    // Latency probes.
    static bool isDirect(const WireGuardCubitState &state);
    bool directPath() const;
    void onVpnChanged(const WireGuardCubitState &state);
    runtime::Task<void> reactToVpnChange(int generation, bool invalidate, bool direct);
    runtime::Task<void> measurePings(QList<ServerLocationPtr> servers);
    QList<ServerLocationPtr> withDirectPings(const QList<ServerLocationPtr> &servers) const;

    std::shared_ptr<Api> api_;
    std::shared_ptr<Settings> settings_;
    std::shared_ptr<VpnService> vpnService_;
    std::shared_ptr<EngineStates> wireGuard_;
    QString vpnServerDomain_;
    std::optional<runtime::Completer<void>> refreshInFlight_;
    QHash<QString, int> directPings_;
    int probeGeneration_ = 0;
    std::optional<VpnConnectionState> lastVpnState_;
    bool lastDirect_ = false;
    // The search keys of the list last filtered, made again when the list changes.
    mutable std::unique_ptr<ServerSearchIndex> searchIndex_;
    runtime::Subscription renewalSubscription_;
    runtime::Subscription engineSubscription_;
    runtime::Liveness liveness_;
    runtime::Liveness probeOwner_;
};

} // namespace velmor
