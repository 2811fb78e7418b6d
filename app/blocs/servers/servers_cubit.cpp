/*
 * Loads the VPN server list of one session and publishes it, with filters, favourites and
 * latencies, as states of a StateHolder. A refresh goes from refreshServers through runRefresh to
 * loadPrimary, which takes over a matching prefetch or calls the API; if that fails, the
 * VpnService list is tried, and applyList or handleFailure publishes the outcome. A separate path
 * follows the WireGuard state and probes servers only while the tunnel is down. Coroutines here
 * can outlive the cubit, so they take a liveness guard before waiting and test it before touching
 * members again. State changes go through the local emit, which drops them once the cubit is
 * closed or its session inactive.
 */
#include "blocs/servers/servers_cubit.h"

#include "api/core/api.h"
#include "api/core/api_client.h"
#include "repository/models/location_tree_builder.h"
#include "runtime/errors.h"
#include "runtime/reporting.h"
#include "services/vpn_service.h"
#include "util/json_errors.h"
#include "util/log.h"

#include <QRegularExpression>

#include <algorithm>
#include <map>

namespace velmor {

using runtime::Task;

namespace detail {

// The outcome of a prefetch: the list, or the error it failed with. Never a failed future.
struct ServerPrefetchResult {
    QList<ServerLocationPtr> servers;
    // Null on success; when it is set, the list is empty and loadPrimary throws it again.
    std::exception_ptr error;
};

} // namespace detail

namespace {

const QString kTag = QStringLiteral("ServersCubit");
// Stands for "no restriction" in both filter fields, and is also what normalizedFilterValue gives
// for missing text.
const QString kAll = QStringLiteral("all");
const QString kWireGuard = QStringLiteral("wireguard");

// The one prefetch slot of the process, tied to the session and auth revision that started it.
struct PendingPrefetch {
    // Held weakly, so takePrefetch can tell an ended session from a live one and treats it as no
    // match.
    std::weak_ptr<EnvironmentSession> session;
    int authRevision = 0;
    runtime::Future<detail::ServerPrefetchResult> future;
};

// Function-local, so the slot is built on first use and not during static initialisation. A second
// startPrefetch overwrites whatever is still waiting in it.
std::optional<PendingPrefetch> &pendingPrefetch() {
    static std::optional<PendingPrefetch> slot;
    return slot;
}

// The delivered order is kept. If fromJson throws for one object, the exception leaves this
// function and the whole load counts as failed.
QList<ServerLocationPtr> toLocations(const QList<QJsonObject> &objects) {
    QList<ServerLocationPtr> servers;
    servers.reserve(objects.size());
    for (const QJsonObject &object : objects)
        servers.push_back(makeServerLocation(ServerLocation::fromJson(object)));
    return servers;
}

// Takes the Api by value so that the coroutine keeps it alive while nobody is waiting for the
// result. The error travels as data because a prefetch may never be awaited; loadPrimary turns it
// back into an exception, which then leads to the same fallback as a failed direct load.
Task<detail::ServerPrefetchResult> prefetch(std::shared_ptr<Api> api) {
    try {
        const QList<QJsonObject> objects = co_await api->loadAvailableServers();
        co_return detail::ServerPrefetchResult{toLocations(objects), nullptr};
    } catch (...) {
        co_return detail::ServerPrefetchResult{{}, std::current_exception()};
    }
}

void breadcrumb(const QString &message, runtime::BreadcrumbLevel level, QVariantMap data = {}) {
    runtime::reporter().addBreadcrumb({QStringLiteral("servers"), level, message, std::move(data)});
}

// Gives the form in which filter values are compared: "Germany" becomes "germany", and absent or
// empty text becomes "all". Options and selections must both pass through here, or equal choices
// would not match.
QString normalizedFilterValue(const std::optional<QString> &text) {
    const QString value = collapsedWhiteSpace(text.value_or(QString())).toLower();
    return value.isEmpty() ? kAll : value;
}

// The country wins; a region code is used only without one, in upper case, so "de" gives "DE". A
// location with neither has no label and appears under no region option.
std::optional<QString> regionLabel(const ServerLocation &location) {
    if (auto country = location.resolvedCountry())
        return country;
    if (location.regionCode) {
        const QString code = collapsedWhiteSpace(*location.regionCode);
        if (!code.isEmpty())
            return code.toUpper();
    }
    return std::nullopt;
}

// Expects a value already normalised by protocolValue. Pieces between underscores, spaces and
// hyphens get a capital first letter: "open_vpn-tcp" gives "Open Vpn Tcp". A value made only of
// separators leaves no pieces and gives "Unknown".
QString protocolLabel(const QString &value) {
    if (value == kWireGuard)
        return QStringLiteral("WireGuard");
    if (value.isEmpty())
        return QStringLiteral("Unknown");
    static const QRegularExpression separators(QStringLiteral("[_\\s-]+"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    QStringList words;
    for (const QString &piece : value.split(separators, Qt::SkipEmptyParts))
        words << piece.left(1).toUpper() + piece.mid(1);
    return words.isEmpty() ? QStringLiteral("Unknown") : words.join(QLatin1Char(' '));
}

// Keeps a selection only while the new list still offers it. If "openvpn" was selected and the
// options are now just "all" and "wireguard", the result is "all"; otherwise the filter would go
// on hiding every server with no option to show for it.
QString resolveFilter(const QString &selected, const std::vector<ServerFilterOption> &options) {
    const QString value = normalizedFilterValue(selected);
    for (const ServerFilterOption &option : options) {
        if (option.value == value)
            return value;
    }
    return kAll;
}

// Gathers the ids of the group nodes at all depths. Server nodes are skipped because they cannot
// be expanded.
void collectExpandable(const std::vector<LocationNode> &nodes, QSet<QString> &ids) {
    for (const LocationNode &node : nodes) {
        if (node.type() == NodeType::server)
            continue;
        ids.insert(node.id());
        collectExpandable(node.children(), ids);
    }
}

// A failed write leaves the published set as it is.
Task<void> saveFavorites(std::shared_ptr<Settings> settings, QStringList favorites) {
    // The caller spawns this and waits for nothing, so the error ends here in the log. Settings
    // and list are held by value, which lets the write finish after the cubit is gone.
    try {
        co_await settings->saveFavoriteServers(std::move(favorites));
    } catch (...) {
        log::l(
            kTag,
            QStringLiteral("Saving favourites failed: %1").arg(runtime::describeException(std::current_exception())));
    }
}

} // namespace

// The parameter is unnamed because the enum has a single value; another value would need a real
// mapping here.
QString serverLoadFilterText(ServerLoadFilter) {
    return QStringLiteral("ServerLoadFilter.all");
}

ServersCubit::ServersCubit(Dependencies dependencies)
    : StateHolder(ServersCubitState::initial()),
      api_(std::move(dependencies.api)),
      vpnService_(std::move(dependencies.vpnService)),
      wireGuard_(std::move(dependencies.wireGuard)),
      vpnServerDomain_(dependencies.vpnServerDomain.isEmpty() ? PingService::vpnServerDomain()
                                                              : dependencies.vpnServerDomain) {
    if (!vpnService_)
        vpnService_ = std::make_shared<VpnService>();
    // Needs api_, which the initialiser list has set. It fills favourites, order and grouping
    // before the first load, so that a screen has them at once.
    readPreferences();
    if (dependencies.sessionRenewals) {
        // The guard is copied into the callback so that a renewal arriving after the cubit's end
        // does not touch it.
        auto alive = liveness_.guard();
        renewalSubscription_ = dependencies.sessionRenewals([this, alive] {
            if (alive)
                runtime::spawn(refreshAfterRenewal(), QStringLiteral("ServersCubit renewal refresh"));
        });
    }
    if (wireGuard_) {
        const WireGuardCubitState &current = wireGuard_->state();
        // Both values are taken from the current state before listening, so that a first
        // notification that changes nothing does not count as a transition in onVpnChanged.
        lastVpnState_ = current.connectionState;
        lastDirect_ = isDirect(current);
        engineSubscription_ = wireGuard_->listen([this](const WireGuardCubitState &state) { onVpnChanged(state); });
    }
}

ServersCubit::~ServersCubit() = default;

void ServersCubit::close() {
    // The sources of new work are cut off before the base closes. Coroutines already running may
    // still finish, but emit then refuses their states.
    renewalSubscription_.cancel();
    engineSubscription_.cancel();
    // Probe runs end with their owner: no sample after it has closed.
    probeOwner_.revoke();
    StateHolder::close();
}

bool ServersCubit::sessionActive() const {
    return api_ && api_->owner() && api_->owner()->isActive();
}

// Hides the base emit on purpose: results that arrive after closing or after the session has ended
// are dropped. Calling StateHolder::emit directly elsewhere would bypass this rule. The return
// value is false for a dropped state.
bool ServersCubit::emit(ServersCubitState next) {
    if (isClosed() || !sessionActive())
        return false;
    return StateHolder::emit(std::move(next));
}

std::shared_ptr<Settings> ServersCubit::settings() {
    if (!settings_)
        settings_ = api_->settings();
    return settings_;
}

// Only the two format errors turn into an empty set. Other exceptions go on to the caller:
// readPreferences logs them, while in applyList they end the refresh as a failure.
QSet<QString> ServersCubit::readFavorites() {
    try {
        const QStringList stored = settings()->getFavoriteServers();
        return QSet<QString>(stored.begin(), stored.end());
    } catch (const FormatError &error) {
        // One bad preference must not hide the whole catalogue.
        log::l(kTag,
               QStringLiteral("Stored favourites unreadable, using none: %1").arg(QString::fromUtf8(error.what())));
        return {};
    } catch (const JsonTypeError &error) {
        log::l(kTag,
               QStringLiteral("Stored favourites unreadable, using none: %1").arg(QString::fromUtf8(error.what())));
        return {};
    }
}

void ServersCubit::readPreferences() {
    try {
        // All three preferences are read before anything is published, so a failure in one leaves
        // the state as it was and not half filled.
        ServersCubitState next = state();
        next.favoriteServerIPs = readFavorites();
        next.serversOrder = settings()->getServersOrderBy();
        next.serversGrouped = settings()->getServersGrouped();
        emit(std::move(next));
    } catch (...) {
        log::l(kTag, QStringLiteral("Reading server preferences failed: %1")
                         .arg(runtime::describeException(std::current_exception())));
    }
}

Task<void> ServersCubit::initialize() {
    // An empty list counts as not loaded, so a later call tries again.
    if (state().servers && !state().servers->isEmpty())
        co_return;
    co_await refreshServers();
}

Task<void> ServersCubit::forceRefresh() {
    auto alive = liveness_.guard();
    // A zero sleep gives up one scheduler turn. The cubit may be destroyed during it, hence the
    // check before the members are used.
    co_await runtime::Scheduler::instance().sleep(runtime::Duration::zero());
    if (!alive)
        co_return;
    co_await refreshServers();
}

// The first caller runs the refresh and the others wait on its completer. The completer ends
// without an error even when the run throws, so the exception reaches only the first caller and
// the waiters end normally.
Task<void> ServersCubit::refreshServers() {
    if (refreshInFlight_) {
        log::l(kTag, QStringLiteral("refreshServers already in-flight, reusing..."));
        const runtime::Future<void> running = refreshInFlight_->future();
        co_await running;
        co_return;
    }
    // Kept as a local as well as in the member, so that waiters are released even if the cubit is
    // destroyed during the run.
    runtime::Completer<void> completer;
    refreshInFlight_ = completer;
    auto alive = liveness_.guard();
    std::exception_ptr handlerFailure;
    try {
        co_await runRefresh();
    } catch (...) {
        handlerFailure = std::current_exception();
    }
    // The member is cleared before the completer fires. A waiter such as refreshAfterRenewal then
    // finds no run in progress and can start its own, instead of joining the one that has just
    // ended.
    if (alive)
        refreshInFlight_.reset();
    completer.complete();
    if (handlerFailure)
        std::rethrow_exception(handlerFailure);
}

void ServersCubit::startPrefetch(std::shared_ptr<Api> api) {
    // Owner and revision are read before the Api is moved into the coroutine. They record which
    // login the list belongs to, and takePrefetch compares both.
    std::weak_ptr<EnvironmentSession> session = api->owner();
    const int revision = api->settings()->authRevision();
    pendingPrefetch() = PendingPrefetch{std::move(session), revision, runtime::toFuture(prefetch(std::move(api)))};
}

void ServersCubit::clearPrefetch() {
    pendingPrefetch().reset();
}

std::optional<runtime::Future<detail::ServerPrefetchResult>> ServersCubit::takePrefetch(Api &api) {
    // The slot is emptied whether or not it matches, so a prefetch is used at most once and a
    // mismatched one is not tested again. For example, one started at auth revision 3 is discarded
    // when the revision is now 4, and loadPrimary then fetches the list itself.
    std::optional<PendingPrefetch> slot = std::exchange(pendingPrefetch(), std::nullopt);
    if (!slot)
        return std::nullopt;
    const auto session = slot->session.lock();
    if (!session || session != api.owner() || slot->authRevision != api.settings()->authRevision()) {
        log::l(kTag, QStringLiteral("Ignoring a server prefetch of another account session"));
        return std::nullopt;
    }
    return slot->future;
}

// With a prefetch it only waits for that result and leaves the loading flag alone; without one it
// calls the API. Either way a failure comes out as an exception, which runRefresh answers with the
// fallback.
Task<QList<ServerLocationPtr>> ServersCubit::loadPrimary(std::optional<runtime::Future<PrefetchResult>> prefetched) {
    if (!prefetched) {
        auto alive = liveness_.guard();
        // The loading flag is raised only when there is nothing to show, so a refresh behind a
        // visible list does not replace it with a loading display.
        if (!state().servers || state().servers->isEmpty()) {
            ServersCubitState next = state();
            next.loading = true;
            next.error = runtime::TimedString(QString());
            emit(std::move(next));
        }
        log::l(kTag, QStringLiteral("Fetching servers from legacy API..."));
        // The local copy keeps the Api alive across the wait, even if the cubit and its member go
        // away.
        const std::shared_ptr<Api> api = api_;
        const QList<QJsonObject> objects = co_await api->loadAvailableServers();
        QList<ServerLocationPtr> servers = toLocations(objects);
        if (alive)
            log::l(kTag, QStringLiteral("Legacy API success: %1 servers").arg(servers.size()));
        co_return servers;
    }
    log::l(kTag, QStringLiteral("Awaiting pre-fetched server list..."));
    const PrefetchResult result = co_await *prefetched;
    if (result.error)
        std::rethrow_exception(result.error);
    log::l(kTag, QStringLiteral("Pre-fetch success: %1 servers").arg(result.servers.size()));
    QList<ServerLocationPtr> servers = result.servers;
    co_return servers;
}

// Tries the primary source, then the VpnService list, and catches the errors of both. When both
// fail, the primary error is only logged and the fallback's error is the one passed to
// handleFailure.
Task<void> ServersCubit::runRefresh() {
    auto alive = liveness_.guard();
    std::optional<QList<ServerLocationPtr>> servers;
    std::exception_ptr primaryError;
    try {
        servers = co_await loadPrimary(takePrefetch(*api_));
    } catch (...) {
        primaryError = std::current_exception();
    }
    if (!alive)
        co_return;

    std::exception_ptr failure;
    if (primaryError) {
        // takePrefetch has already emptied the slot, so this drops a prefetch that was started
        // while the primary load was running.
        pendingPrefetch().reset();
        log::l(kTag,
               QStringLiteral("Legacy API failed, trying Phase 3: %1").arg(runtime::describeException(primaryError)));
        try {
            const std::shared_ptr<VpnService> service = vpnService_;
            const QList<ServerLocation> fallback = co_await service->getVpnServers();
            QList<ServerLocationPtr> converted;
            converted.reserve(fallback.size());
            for (const ServerLocation &location : fallback)
                converted.push_back(makeServerLocation(location));
            servers = std::move(converted);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!alive)
            co_return;
        if (servers) {
            log::l(kTag, QStringLiteral("Phase 3 API success: %1 servers").arg(servers->size()));
        } else {
            log::l(kTag, QStringLiteral("Phase 3 API also failed: %1").arg(runtime::describeException(failure)));
            // A list already on screen outweighs the error: only the loading flag is cleared and
            // no error is published. An empty list does not count, and the failure is then shown.
            if (state().servers && !state().servers->isEmpty()) {
                log::l(kTag, QStringLiteral("Network failed but cache already displayed — keeping cached servers"));
                ServersCubitState next = state();
                next.loading = false;
                emit(std::move(next));
                co_return;
            }
        }
    }

    // Reached with a list from either source. An exception while applying it, for instance from
    // building the tree, is handled like a failed load.
    if (servers) {
        try {
            co_await applyList(std::move(*servers));
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!alive)
            co_return;
    }
    // The failure is set on every path that gets here: either the fallback failed, or applyList
    // threw.
    handleFailure(failure);
}

// Everything that can fail or depends on the old state is worked out first, then published as one
// state, so that list, tree, expanded nodes and filters fit together.
Task<void> ServersCubit::applyList(QList<ServerLocationPtr> servers) {
    const QSet<QString> favorites = readFavorites();
    const ServersOrder order = settings()->getServersOrderBy();
    const bool grouped = settings()->getServersGrouped();

    std::vector<LocationNode> tree = LocationTreeBuilder().build(servers);
    QSet<QString> expandable;
    collectExpandable(tree, expandable);
    QSet<QString> expanded;
    // Only ids that still name a group in the new tree are carried over, so open groups stay open
    // and those of vanished locations do not pile up.
    for (const QString &id : state().expandedNodeIds) {
        if (expandable.contains(id))
            expanded.insert(id);
    }
    const QString protocol = resolveFilter(state().selectedProtocolFilter, protocolOptions(servers));
    const QString region = resolveFilter(state().selectedRegionFilter, regionOptions(servers));

    breadcrumb(QStringLiteral("Loaded %1 servers").arg(servers.size()), runtime::BreadcrumbLevel::info);
    ServersCubitState next = state();
    // Latencies measured earlier are applied again here, since a freshly loaded list does not
    // carry them.
    next.servers = withDirectPings(servers);
    next.locationTree = std::move(tree);
    next.expandedNodeIds = std::move(expanded);
    next.selectedProtocolFilter = protocol;
    next.selectedRegionFilter = region;
    next.loading = false;
    next.favoriteServerIPs = favorites;
    next.serversOrder = order;
    next.serversGrouped = grouped;
    emit(std::move(next));
    // Started after publishing, so the list does not wait for the probes, which publish a second
    // state when they end.
    runtime::spawn(measurePings(servers), QStringLiteral("ServersCubit probe run"));
    co_return;
}

// The error must not be null, because it is thrown again to find its type. The old list stays in
// the state; only the loading flag and the error change.
void ServersCubit::handleFailure(std::exception_ptr error) {
    ServersCubitState next = state();
    next.loading = false;
    try {
        std::rethrow_exception(error);
    } catch (const ApiError &apiError) {
        breadcrumb(QStringLiteral("refreshServers ApiError: %1").arg(apiError.message().value_or(QString())),
                   runtime::BreadcrumbLevel::error, {{QStringLiteral("statusCode"), apiError.statusCode()}});
        // An ApiError without a message shows a message token instead of text. The branch returns
        // here, so the clock check below is for other exceptions only.
        next.error = runtime::TimedString(apiError.message().value_or(QStringLiteral("@commonUnknownError")));
        emit(std::move(next));
        return;
    } catch (...) {
    }
    const QString text = runtime::describeException(error);
    breadcrumb(QStringLiteral("refreshServers error: %1").arg(text), runtime::BreadcrumbLevel::error);
    log::l(QStringLiteral("refreshServers"), text);
    QString shown = text;
    // A TLS failure caused by a wrong device clock gets its own token in place of the technical
    // text; log and breadcrumb keep the original description.
    if (isTlsClockSkew(error)) {
        reportTlsClockSkew(error, QString(), QStringLiteral("servers"));
        shown = QStringLiteral("@apiDeviceClockWrong");
    }
    next.error = runtime::TimedString(shown);
    emit(std::move(next));
}

Task<void> ServersCubit::refreshAfterRenewal() {
    auto alive = liveness_.guard();
    // A run that began before the renewal is waited for and not shared, so that the list is loaded
    // once more after the renewal. Several waiters still end up in one new run, through
    // refreshServers.
    if (refreshInFlight_) {
        const runtime::Future<void> running = refreshInFlight_->future();
        co_await running;
    }
    if (!alive || isClosed())
        co_return;
    co_await refreshServers();
}

void ServersCubit::toggleFavorite(const ServerLocationPtr &location) {
    if (!location || !location->locName)
        return;
    QSet<QString> favorites = state().favoriteServerIPs;
    // remove returns false when the name was not in the set, and that is the case in which it has
    // to be added.
    if (!favorites.remove(*location->locName))
        favorites.insert(*location->locName);
    ServersCubitState next = state();
    next.favoriteServerIPs = favorites;
    emit(std::move(next));
    QStringList stored(favorites.begin(), favorites.end());
    // A QSet has no dependable order, so sorting makes the same favourites give the same stored
    // list.
    stored.sort();
    runtime::spawn(saveFavorites(settings(), std::move(stored)), QStringLiteral("ServersCubit favourites"));
}

void ServersCubit::setSearchQuery(const QString &query) {
    const QString trimmed = query.trimmed();
    // Compared after trimming, so typing a space after "ger" publishes nothing.
    if (trimmed == state().searchQuery)
        return;
    ServersCubitState next = state();
    next.searchQuery = trimmed;
    emit(std::move(next));
}

// The search text is not included; filteredServers tests it separately.
bool ServersCubit::hasActiveFilters() const {
    return state().selectedProtocolFilter != kAll || state().selectedRegionFilter != kAll;
}

QString ServersCubit::protocolValue(const ServerLocation &location) {
    const QString value = normalizedFilterValue(location.protocol);
    // After normalising, "all" means that no protocol was given, and such a location counts as
    // WireGuard. "WG" becomes "wg" and then "wireguard", while "OpenVPN" stays a protocol of its
    // own as "openvpn".
    if (value == kAll || value == QLatin1String("wire guard") || value == QLatin1String("wg") ||
        value == QLatin1String("wire-guard"))
        return kWireGuard;
    return value;
}

std::optional<QString> ServersCubit::regionValue(const ServerLocation &location) {
    const std::optional<QString> label = regionLabel(location);
    if (!label)
        return std::nullopt;
    return normalizedFilterValue(label);
}

std::vector<ServerFilterOption> ServersCubit::protocolOptions(const QList<ServerLocationPtr> &servers) {
    // These two are offered even for an empty list. For servers with "OpenVPN", "wg" and "openvpn"
    // the result is All, WireGuard, Openvpn: the map merges the two spellings and "wg" is already
    // covered.
    std::vector<ServerFilterOption> options{{kAll, QStringLiteral("All")}, {kWireGuard, QStringLiteral("WireGuard")}};
    std::map<QString, QString> others; // ordered by character codes
    for (const ServerLocationPtr &server : servers) {
        const QString value = protocolValue(*server);
        if (value != kWireGuard && value != kAll)
            others.emplace(value, protocolLabel(value));
    }
    for (const auto &[value, label] : others)
        options.push_back({value, label});
    return options;
}

std::vector<ServerFilterOption> ServersCubit::regionOptions(const QList<ServerLocationPtr> &servers) {
    std::vector<ServerFilterOption> regions;
    QSet<QString> seen;
    for (const ServerLocationPtr &server : servers) {
        const std::optional<QString> label = regionLabel(*server);
        if (!label)
            continue;
        const QString value = normalizedFilterValue(label);
        // A region whose value is "all" would clash with the entry for no restriction, so it is
        // left out. For spellings that differ only in case, the first label met is the one shown.
        if (value == kAll || seen.contains(value))
            continue;
        seen.insert(value);
        regions.push_back({value, *label});
    }
    std::stable_sort(regions.begin(), regions.end(), [](const ServerFilterOption &a, const ServerFilterOption &b) {
        return a.label.toLower() < b.label.toLower();
    });
    // Inserted after sorting, so that it stays first whatever the labels are.
    regions.insert(regions.begin(), ServerFilterOption{kAll, QStringLiteral("All")});
    return regions;
}

QList<ServerLocationPtr> ServersCubit::filteredServers() const {
    const ServersCubitState &current = state();
    if (!current.servers)
        return {};
    // Without search text or filters the list is returned as it is, and no search index has to be
    // built.
    if (current.searchQuery.isEmpty() && !hasActiveFilters())
        return *current.servers;
    QList<ServerLocationPtr> result;
    for (const qsizetype position : filteredPositions())
        result.push_back(current.servers->at(position));
    return result;
}

QList<qsizetype> ServersCubit::filteredPositions() const {
    const ServersCubitState &current = state();
    if (!current.servers)
        return {};
    // The index belongs to one particular list and is rebuilt when it no longer covers the current
    // one. It is a mutable cache, which is why a const method may replace it.
    if (!searchIndex_ || !searchIndex_->indexes(*current.servers))
        searchIndex_ = std::make_unique<ServerSearchIndex>(*current.servers);
    return searchIndex_->matching(current.selectedProtocolFilter, current.selectedRegionFilter,
                                  current.searchQuery.toLower());
}

// --- Latency probes ------------------------------------------------------------------------

bool ServersCubit::isDirect(const WireGuardCubitState &state) {
    // Both conditions are needed: while the state already says disconnected but nativeDisconnected
    // is still false, the path does not count as direct.
    return state.connectionState == VpnConnectionState::disconnected && state.nativeDisconnected;
}

bool ServersCubit::directPath() const {
    // Without a WireGuard state holder the path is unknown and counts as not direct, so no probes
    // run.
    return wireGuard_ && isDirect(wireGuard_->state());
}

void ServersCubit::onVpnChanged(const WireGuardCubitState &engine) {
    const bool changed = engine.connectionState != lastVpnState_;
    const bool direct = isDirect(engine);
    const bool wasDirect = lastDirect_;
    lastVpnState_ = engine.connectionState;
    lastDirect_ = direct;
    if (!changed && direct == wasDirect)
        return;
    // Example: a connected tunnel first reports disconnected with nativeDisconnected false. The
    // state changed, so generation 1 clears the cache but does not probe. Then nativeDisconnected
    // turns true: the state is the same but the path is now direct, so generation 2 probes without
    // clearing. Raising the number also makes results of older probe runs count as stale.
    const int generation = ++probeGeneration_;
    runtime::spawn(reactToVpnChange(generation, changed || !direct, direct), QStringLiteral("ServersCubit VPN change"));
}

Task<void> ServersCubit::reactToVpnChange(int generation, bool invalidate, bool direct) {
    auto alive = liveness_.guard();
    if (invalidate)
        co_await PingService::invalidateCache();
    // Clearing the cache takes time, in which another change may have come; the newer generation
    // then does the probing.
    if (!alive || generation != probeGeneration_ || isClosed() || !state().servers || !direct)
        co_return;
    co_await measurePings(*state().servers);
}

// The list is taken by value because the published one may be replaced while the probes run.
Task<void> ServersCubit::measurePings(QList<ServerLocationPtr> servers) {
    if (!directPath())
        co_return;
    auto alive = liveness_.guard();
    const int generation = probeGeneration_;
    QList<ServerPingTarget> targets;
    for (const ServerLocationPtr &server : servers) {
        if (!server->locName)
            continue;
        // A server without a host name is probed under its locName followed by a dot and
        // vpnServerDomain_. Results are keyed by locName, so a server without one is skipped
        // above.
        const QString host = server->hostName && !server->hostName->isEmpty()
                                 ? *server->hostName
                                 : *server->locName + QLatin1Char('.') + vpnServerDomain_;
        targets.push_back({*server->locName, host});
    }
    if (targets.isEmpty())
        co_return;
    log::l(kTag, QStringLiteral("Measuring ping for %1 servers...").arg(targets.size()));
    const PingResults results = co_await PingService::measureAll(targets, probeOwner_.guard());
    if (!alive)
        co_return;
    QStringList shown;
    for (auto it = results.constBegin(); it != results.constEnd(); ++it)
        shown << QStringLiteral("%1: %2").arg(it.key()).arg(it.value());
    log::l(kTag, QStringLiteral("Ping results: {%1}").arg(shown.join(QStringLiteral(", "))));
    // Checked again after the wait: if the tunnel came up meanwhile, the figures may describe the
    // way through it and are thrown away.
    if (isClosed() || generation != probeGeneration_ || !directPath())
        co_return;
    for (auto it = results.constBegin(); it != results.constEnd(); ++it)
        directPings_.insert(it.key(), it.value());
    if (state().servers && !state().servers->isEmpty()) {
        ServersCubitState next = state();
        // Uses the list now in the state and not the one probed, since a refresh may have replaced
        // it during the run.
        next.servers = withDirectPings(*state().servers);
        emit(std::move(next));
    }
}

// Shared records are not changed in place, because earlier states may hold them; a new latency
// goes into a copy. With a measured 40, a record that already says 40 keeps its pointer, while one
// with 55 or no value is replaced. Lists compare by record identity, so keeping pointers avoids
// false differences.
QList<ServerLocationPtr> ServersCubit::withDirectPings(const QList<ServerLocationPtr> &servers) const {
    QList<ServerLocationPtr> result;
    result.reserve(servers.size());
    for (const ServerLocationPtr &server : servers) {
        if (server->locName) {
            const auto measured = directPings_.constFind(*server->locName);
            if (measured != directPings_.constEnd() && server->ping != std::optional<qint64>(*measured)) {
                ServerLocation copy = *server;
                copy.ping = *measured;
                result.push_back(makeServerLocation(std::move(copy)));
                continue;
            }
        }
        result.push_back(server);
    }
    return result;
}

} // namespace velmor
