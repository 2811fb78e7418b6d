/*
 * Works out what the dashboard tab shows and which commands it can run, from the states of the
 * VPN, the server list and the engine. DashboardTabModel keeps a copy of the first two, and
 * build() passes the loading state to the watchdog before it picks a body from the watchdog's
 * flags. The watchdog times a load that drags on, reloads once and then reports a stall. Changes
 * leave the model as signals, while free functions turn states into texts, card contents and
 * layout choices.
 */
#include "ui/dashboard/dashboard_model.h"

#include "blocs/servers/servers_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit.h"
#include "l10n/app_localizations.h"
#include "navigation/session_scope.h"
#include "repository/models/server_location.h"
#include "ui/common/ltr_value.h"
#include "ui/settings/account_panels.h"

namespace velmor {

namespace {

bool present(const std::optional<QString> &text) {
    return text && !text->isEmpty();
}

// The joint between the pieces of the location card's subtitle.
const QString kSubtitleJoint = QStringLiteral("  \u00B7  ");

} // namespace

bool dashboardLoading(const VpnUiState &vpn, const ServersUiState &servers) {
    return vpn.selectionPending || servers.loading;
}

DashboardBody dashboardBody(const VpnUiState &vpn, const ServersUiState &servers, bool reloadingAfterBlock,
                            bool stalled) {
    // A blocking kill switch comes before loading and errors, so the dashboard stays in view
    // during a block. It also stays through the reload after the block, until that reload stalls.
    if (vpn.killSwitchBlocking || (reloadingAfterBlock && !stalled)) {
        return DashboardBody::dashboard;
    }
    if (dashboardLoading(vpn, servers)) {
        return stalled ? DashboardBody::stalled : DashboardBody::loading;
    }
    // An error takes over the page only when there are no servers to show; with a list already
    // loaded it is passed over here.
    if (present(servers.errorMessage) && servers.servers.isEmpty()) {
        return DashboardBody::locationError;
    }
    if (!vpn.serverName) {
        return DashboardBody::browse;
    }
    return DashboardBody::dashboard;
}

DashboardWatchdog::DashboardWatchdog(runtime::Duration interval, Hooks hooks)
    : interval_(interval),
      hooks_(std::move(hooks)) {}

// Called on each build, so it must bear being repeated with the same value. Loading starts one
// watch; the end of loading resets every flag, which gives the next load its own retry.
void DashboardWatchdog::sync(bool loading) {
    // After a block ends, a state that is not loading may only mean that the reload has yet to
    // show. Until that reload finishes it does not count as recovery, and the flags stay.
    if (!loading && awaitingReload_) {
        return;
    }
    if (!loading) {
        timer_.cancel();
        watching_ = false;
        reloadingAfterBlock_ = false;
        retried_ = false;
        if (stalled_ && !clearStalled_.isActive()) {
            // After this build, so that it still shows what it chose.
            clearStalled_ = runtime::Scheduler::instance().schedule(runtime::Duration{0}, [this] {
                stalled_ = false;
                if (hooks_.changed) {
                    hooks_.changed();
                }
            });
        }
        return;
    }
    // Loading began again before the stall was cleared, so the stall stays shown.
    clearStalled_.cancel();
    // watching_ stays true even after the timer has fired, so further builds during the same load
    // neither restart the clock nor arm a second timer.
    if (!watching_) {
        arm();
    }
}

// Starts afresh after a block. The reload spawned here counts as the one retry, so retried_ is set
// and the next expiry reports a stall directly. The flags are set before the change is signalled,
// because the rebuild it causes reads them.
void DashboardWatchdog::blockEnded() {
    timer_.cancel();
    watching_ = false;
    clearStalled_.cancel();
    stalled_ = false;
    reloadingAfterBlock_ = true;
    retried_ = true;
    awaitingReload_ = true;
    if (hooks_.changed) {
        hooks_.changed();
    }
    runtime::spawn(reloadAfterBlock(), QStringLiteral("dashboard reload after block"));
}

runtime::Task<void> DashboardWatchdog::reloadAfterBlock() {
    // The watchdog may be destroyed while the reload is awaited, so the guard is tested before any
    // member is touched afterwards.
    const auto alive = liveness_.guard();
    // If two blocks end in a row, the reloads get numbers 1 and 2. When the first finishes it
    // finds 2 here and leaves awaitingReload_ set for the second.
    const int generation = ++reloadGeneration_;
    // A failure is held back until awaitingReload_ has been cleared. Thrown on at once, it would
    // leave the flag set, and sync() would go on ignoring the end of loading.
    std::exception_ptr failure;
    try {
        if (hooks_.reload) {
            co_await hooks_.reload();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A later block's end waits for its own reload.
    if (alive && generation == reloadGeneration_) {
        awaitingReload_ = false;
        if (hooks_.changed) {
            hooks_.changed();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void DashboardWatchdog::reload() {
    if (hooks_.reload) {
        runtime::spawn(hooks_.reload(), QStringLiteral("dashboard server reload"));
    }
}

void DashboardWatchdog::arm() {
    watching_ = true;
    timer_ = runtime::Scheduler::instance().schedule(interval_, [this] { fire(); });
}

// The first expiry reloads and waits one more interval, the second reports the stall: with an
// interval of 10 s, at 10 s and 20 s. While the kill switch blocks, the reload is skipped and the
// stall is set at the first expiry.
void DashboardWatchdog::fire() {
    const bool blocking = hooks_.blocking && hooks_.blocking();
    if (!retried_ && !blocking) {
        retried_ = true;
        // Armed before the reload, so that if the reload ends the loading at once, sync() can
        // still cancel this timer.
        arm();
        reload();
        return;
    }
    stalled_ = true;
    if (hooks_.changed) {
        hooks_.changed();
    }
}

DashboardMainAction dashboardMainAction(VpnConnectionStatus status) {
    switch (status) {
    case VpnConnectionStatus::connecting:
        return DashboardMainAction::cancel;
    case VpnConnectionStatus::connected:
        return DashboardMainAction::confirmDisconnect;
    case VpnConnectionStatus::disconnected:
    case VpnConnectionStatus::disconnecting:
        break;
    }
    return DashboardMainAction::connect;
}

QString connectButtonAccessibleName(VpnConnectionStatus status) {
    const AppLocalizations &t = *AppLocalizations::of();
    switch (status) {
    case VpnConnectionStatus::disconnected:
        return t.homeConnectSemantic();
    // While connecting, a press cancels, so the name says that and not "disconnect".
    case VpnConnectionStatus::connecting:
        return t.commonCancelButton();
    case VpnConnectionStatus::connected:
    case VpnConnectionStatus::disconnecting:
        break;
    }
    return t.homeDisconnectSemantic();
}

// The two limits are independent, and each is inclusive at its lower end: a width equal to
// kWideFrom is already wide, and one equal to kFullCardFrom already gets the full card.
DashboardLayout dashboardLayout(int width) {
    return {width >= dashboard::kWideFrom, width < dashboard::kFullCardFrom};
}

// Takes the first of these that is not empty: the country, the country the legacy table gives for
// the server's name, the name itself, and last the prompt to select a server.
QString locationCardName(const VpnUiState &vpn) {
    if (present(vpn.country)) {
        return *vpn.country;
    }
    const QString title = vpn.serverName.value_or(QString());
    if (const QString legacy = legacyServerCountries().value(title); !legacy.isEmpty()) {
        return legacy;
    }
    return title.isEmpty() ? AppLocalizations::of()->homeSelectServerToGetStarted() : title;
}

ServerSelectorCard::Content locationCardContent(const VpnUiState &vpn, bool narrowCard, Qt::LayoutDirection direction) {
    const AppLocalizations &t = *AppLocalizations::of();
    ServerSelectorCard::Content content;
    content.title = vpn.serverName;
    content.country = locationCardName(vpn);
    if (vpn.serverName) {
        // The state's own country code is preferred; the table keyed by server name only fills in
        // when that is missing or empty.
        content.flagCode = present(vpn.countryCode) ? *vpn.countryCode : serverCountryCodes().value(*vpn.serverName);
    }
    const bool connected = vpn.status == VpnConnectionStatus::connected;
    // Once connected, the address takes the subtitle, with the ping behind it if known. Without an
    // address, even a connected state falls back to the city below.
    if (connected && present(vpn.endpointIp)) {
        QString text = *vpn.endpointIp;
        if (vpn.ping) {
            text += QStringLiteral(" - ") + t.pingValue(*vpn.ping);
        }
        content.subtitle = ltrValue(text, direction);
    } else {
        QStringList pieces;
        // The city is left out when it only repeats the country, whatever the case: city
        // "Singapore" under country "singapore" adds nothing, while "Lyon" under "France" is kept.
        if (present(vpn.city) && vpn.city->compare(content.country, Qt::CaseInsensitive) != 0 &&
            (!vpn.country || vpn.city->compare(*vpn.country, Qt::CaseInsensitive) != 0)) {
            pieces << *vpn.city;
        }
        // A narrow card has no separate ping, as showPing is false there, so the ping joins the
        // subtitle instead.
        if (narrowCard && vpn.ping) {
            pieces << ltrValue(t.pingValue(*vpn.ping), direction);
        }
        if (!pieces.isEmpty()) {
            content.subtitle = pieces.join(kSubtitleJoint);
        }
    }
    content.pingMs = vpn.ping;
    content.showPing = !connected && !narrowCard;
    return content;
}

ConnectedInfo connectedInfo(const VpnUiState &vpn, Qt::LayoutDirection direction) {
    const AppLocalizations &t = *AppLocalizations::of();
    ConnectedInfo info;
    info.connectedSince = vpn.connectedSince;
    info.location = locationCardName(vpn);
    // Country "France" and city "Lyon" give "France - Lyon"; a city equal to the name already
    // shown is not repeated.
    if (present(vpn.city) && *vpn.city != info.location) {
        info.location += QStringLiteral(" - ") + *vpn.city;
    }
    info.publicIp = vpn.publicIp;
    if (vpn.downloaded) {
        info.dataIn = t.homeDataIn(ltrValue(*vpn.downloaded, direction));
    }
    if (vpn.uploaded) {
        info.dataOut = t.homeDataOut(ltrValue(*vpn.uploaded, direction));
    }
    return info;
}

// The wrong device clock is the one refusal that a retry is offered for; every other leads to
// support.
RefusalBanner refusalBanner(AccountRefusal refusal) {
    const AppLocalizations &t = *AppLocalizations::of();
    if (refusal == AccountRefusal::deviceClockWrong) {
        return {t.apiDeviceClockWrong(), t.commonRetryButton(), RefusalBanner::Action::connect};
    }
    return {t.vpnAccountInactive(), t.vpnAccountInactiveCta(), RefusalBanner::Action::contactSupport};
}

// The view models and the engine are held strongly as sources, but the commands capture weak
// pointers. Each locks its pointer when it runs, and the awaiting ones keep that lock in the
// coroutine, so their target lives until the call completes.
DashboardSources DashboardSources::of(const QWidget *context) {
    const auto vpn = lookup<VpnViewModel>(context);
    const auto servers = lookup<ServersViewModel>(context);
    const auto engine = lookup<WireGuardCubit>(context);
    const auto catalogue = lookup<ServersCubit>(context);
    // Commands hold their targets weakly: a tab that outlives its session does nothing.
    const std::weak_ptr<VpnViewModel> weakVpn = vpn;
    const std::weak_ptr<WireGuardCubit> weakEngine = engine;
    const std::weak_ptr<ServersCubit> weakCatalogue = catalogue;
    const std::weak_ptr<ServersViewModel> weakServers = servers;
    DashboardSources s;
    s.vpn = vpn;
    s.servers = servers;
    s.engine = engine;
    s.transport = [] { return ConnectivityService::instance().state(); };
    s.watchTransport = [](std::function<void()> changed) {
        return ConnectivityService::instance().onStateChanged(
            [changed = std::move(changed)](ConnectivityState) { changed(); });
    };
    s.connect = [weakVpn]() -> runtime::Task<void> {
        if (const auto held = weakVpn.lock()) {
            co_await held->connect();
        }
    };
    s.disconnect = [weakVpn] {
        if (const auto held = weakVpn.lock()) {
            held->disconnect();
        }
    };
    s.clearError = [weakVpn] {
        if (const auto held = weakVpn.lock()) {
            held->clearError();
        }
    };
    s.showStatistics = [weakVpn] {
        const auto held = weakVpn.lock();
        // With the view model gone, the caller still gets a subscription, an empty one.
        return held ? held->showStatistics() : runtime::Subscription();
    };
    s.retryVpnSetup = [weakEngine] {
        if (const auto held = weakEngine.lock()) {
            held->retryVpnSetup();
        }
    };
    s.reloadServers = [weakCatalogue]() -> runtime::Task<void> {
        if (const auto held = weakCatalogue.lock()) {
            co_await held->refreshServers();
        }
    };
    s.retryLocations = [weakServers]() -> runtime::Task<void> {
        if (const auto held = weakServers.lock()) {
            co_await held->refreshServers();
        }
    };
    s.manageDevices = [](QWidget *context) { (void)ActiveSessionsModal::show(context); };
    return s;
}

DashboardTabModel::DashboardTabModel(DashboardSources sources, runtime::Duration watchdogInterval, QObject *parent)
    : QObject(parent),
      sources_(std::move(sources)),
      watchdog_(watchdogInterval, {.reload = [this]() -> runtime::Task<void> {
                                       if (sources_.reloadServers) {
                                           co_await sources_.reloadServers();
                                       }
                                   },
                                   .blocking = [this] { return sources_.vpn->state().killSwitchBlocking; },
                                   .changed = [this] { Q_EMIT changed(); }}) {
    vpn_ = sources_.vpn->state();
    servers_ = sources_.servers->state();
    const WireGuardCubitState &engine = sources_.engine->state();
    // Starting from the engine's present values means that an error or conflict from before this
    // model existed is not announced again by the first state that arrives.
    lastError_ = engine.error;
    lastDeclined_ = engine.vpnPermissionDeclined;
    lastConflict_ = engine.vpnConflict;
    lastDeviceLimit_ = engine.deviceLimitExceeded;

    // Every listener checks that the model still exists when its turn comes.
    const auto alive = liveness_.guard();
    vpnSubscription_ = sources_.vpn->listen([this, alive](const VpnUiState &state) {
        if (alive) {
            onVpn(state);
        }
    });
    engineSubscription_ = sources_.engine->listen([this, alive](const WireGuardCubitState &state) {
        if (alive) {
            onEngine(state);
        }
    });
    serversSubscription_ = sources_.servers->listen([this, alive](const ServersUiState &state) {
        if (alive) {
            onServers(state);
        }
    });
    if (sources_.watchTransport) {
        transportSubscription_ = sources_.watchTransport([this, alive] {
            if (alive) {
                Q_EMIT changed();
            }
        });
    }
}

DashboardTabModel::~DashboardTabModel() = default;

DashboardBody DashboardTabModel::build() {
    // The watchdog must see the loading state first, since dashboardBody reads the flags that
    // sync() may change.
    watchdog_.sync(dashboardLoading(vpn_, servers_));
    body_ = dashboardBody(vpn_, servers_, watchdog_.reloadingAfterBlock(), watchdog_.stalled());
    // Remembered for onEngine, which raises an alert only when the last build did not choose the
    // dashboard.
    dashboardShown_ = body_ == DashboardBody::dashboard;
    return body_;
}

void DashboardTabModel::run(const std::function<runtime::Task<void>()> &command, const char *what) const {
    if (command) {
        runtime::spawn(command(), QString::fromLatin1(what));
    }
}

void DashboardTabModel::onVpn(const VpnUiState &state) {
    // The end of a block is the step from blocking to not blocking, so it has to be worked out
    // before vpn_ is overwritten. vpn_ is then stored before the signal, as a rebuild reads it.
    const bool blockEnded = vpn_.killSwitchBlocking && !state.killSwitchBlocking;
    vpn_ = state;
    if (blockEnded) {
        // Signals the rebuild itself.
        watchdog_.blockEnded();
        return;
    }
    Q_EMIT changed();
}

void DashboardTabModel::onServers(const ServersUiState &state) {
    // Only the loading flag, the error and the servers cause a signal; any other difference is
    // stored silently.
    const bool shown = state.loading != servers_.loading || state.errorMessage != servers_.errorMessage ||
                       state.servers != servers_.servers;
    servers_ = state;
    if (shown) {
        Q_EMIT changed();
    }
}

// Announces each engine value once, when it differs from the last one seen. The new value is
// stored before its signal, so a nested call with the same state does not raise it twice. A slot
// may delete the model, which is why the guard is tested again before the next group of members is
// used.
void DashboardTabModel::onEngine(const WireGuardCubitState &state) {
    const auto alive = liveness_.guard();
    if (state.error != lastError_) {
        // Stored even when no alert is raised, so an error that came up while the dashboard was
        // shown is not announced later, when another body replaces it.
        lastError_ = state.error;
        // While the dashboard shows, its error banner carries the error.
        if (state.error && state.error->isNotEmpty() && !dashboardShown_) {
            Q_EMIT alertRaised(state.error->value());
        }
    }
    if (!alive) {
        return;
    }
    if (state.vpnPermissionDeclined != lastDeclined_) {
        lastDeclined_ = state.vpnPermissionDeclined;
        if (state.vpnPermissionDeclined && state.vpnPermissionDeclined->value()) {
            Q_EMIT permissionDeclined();
        }
    }
    if (!alive) {
        return;
    }
    if (state.vpnConflict != lastConflict_) {
        // Going back to no conflict is recorded without a signal, which lets the same conflict be
        // raised again the next time.
        lastConflict_ = state.vpnConflict;
        if (state.vpnConflict) {
            Q_EMIT conflictRaised(state.vpnConflict->value());
        }
    }
    if (!alive) {
        return;
    }
    if (state.deviceLimitExceeded != lastDeviceLimit_) {
        lastDeviceLimit_ = state.deviceLimitExceeded;
        if (state.deviceLimitExceeded) {
            Q_EMIT deviceLimitRaised(state.deviceLimitExceeded->value());
        }
    }
}

} // namespace velmor
