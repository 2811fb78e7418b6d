// The engine's start: the preload of the selection, the deferred initialisation with the
// adoption of a tunnel that already runs, the restore after a restart, connect on launch, the
// status listener, the selection and the endpoint catalogue; and the steps that the monitors
// and the double-VPN guard will own (least behaviour until they are built).

#include "blocs/wire_guard/wire_guard_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit_internal.h"

#include "config/settings.h"
#include "repository/models/server_location.h"
#include "runtime/reporting.h"
#include "services/vpn_error_handler.h"
#include "services/wire_guard/wg_key_service.h"
#include "services/wire_guard/wireguard_adapter.h"
#include "util/log.h"

#include <QDebug>

namespace velmor {

using runtime::Task;
using wireguard_plugin::ConnectionStatus;
using namespace wire_guard_internal;

namespace {

// Pause between deciding to restore and requesting the connection; checkAndRestoreConnection tests
// its conditions again once it has passed.
constexpr runtime::Duration kRestoreDelay{500};
const QString kRestoreTag = QStringLiteral("_checkAndRestoreConnection");

// Takes the service by value so that the coroutine's frame holds a share of it while it runs
// detached from initialize.
Task<void> ensureKeyPair(std::shared_ptr<WgKeyService> keys) {
    co_await keys->getOrCreateKeyPair();
}

// Owns its share of the settings and its copy of the location, because onServerSelected returns
// without waiting for the write.
Task<void> saveSelection(std::shared_ptr<Settings> settings, QString location) {
    co_await settings->saveLastSelectedVpnServer(std::move(location));
}

// Last step of a failed restore: a std::exception from the store is only logged, as the restore's
// own failure has already been reported.
Task<void> clearConnectionStateQuietly(std::shared_ptr<Settings> settings) {
    try {
        co_await settings->clearVpnConnectionState();
    } catch (const std::exception &error) {
        log::l(kRestoreTag, QStringLiteral("clearing the connection state failed: ") + QString::fromUtf8(error.what()));
    }
}

} // namespace

// The lifecycle callback and the posted preload each hold a liveness guard and test it before
// touching the engine, since either may run after the engine is gone.
void WireGuardCubit::startPreload() {
    try {
        auto alive = liveness_.guard();
        lifecycleSubscription_ = lifecycle_->listen([this, alive](AppLifecycleState lifecycle) {
            if (alive) {
                didChangeAppLifecycleState(lifecycle);
            }
        });
        // Runs on the next turn of the loop: a just constructed engine still shows the preload.
        runtime::Scheduler::instance().post([this, alive] {
            if (alive) {
                runtime::spawn(preloadLastSelectedServer(), QStringLiteral("selection preload"));
                preloadDone_.complete();
            }
        });
    } catch (const std::exception &error) {
        qDebug().noquote() << "WireGuardCubit: constructor failed: " + QString::fromUtf8(error.what());
    }
}

// Runs initialize once however many callers ask. The flag is set before the call, so a later
// caller skips the start and waits on the same stored future.
Task<void> WireGuardCubit::deferredInitialize() {
    if (!initStarted_) {
        initStarted_ = true;
        initFuture_ = runtime::toFuture(initialize());
    }
    // The local copy keeps the future in this coroutine's frame, so the wait does not depend on
    // the member.
    const runtime::Future<void> started = *initFuture_;
    co_await started;
}

// Picks the location to show: the user's own choice if one was made, otherwise the last server
// used. With no user choice but a last server, that server is selected and autoSelectionPending
// becomes false; with neither, it becomes true. Both startPreload and initialize run this, so it
// has to stay repeatable.
Task<void> WireGuardCubit::preloadLastSelectedServer() {
    try {
        std::optional<QString> candidate;
        if (settings_->hasUserSelectedVpnServer()) {
            candidate = settings_->getLastSelectedVpnServer();
        }
        // Also reached when the user flag is set but no name is stored with it.
        if (!candidate) {
            candidate = settings_->getLastVpnServer();
        }
        // An empty candidate leaves selectedServerLocName as it was, because copyWith takes an
        // absent argument as no change.
        emit(state().copyWith({.selectedServerLocName = candidate,
                               .selectionPreloading = false,
                               .autoSelectionPending = !candidate.has_value()}));
    } catch (const std::exception &error) {
        qDebug().noquote() << "WireGuardCubit: _preloadLastSelectedServer failed: " + QString::fromUtf8(error.what());
        // Ends the preloading mark even on failure, so the state does not stay in preloading;
        // autoSelectionPending keeps its value.
        emit(state().copyWith({.selectionPreloading = false}));
    }
    co_return;
}

// Brings the engine up in order: native plugin, key pair and watchers, kill-switch settings,
// status listener, then one status read that decides between showing a block, adopting a tunnel
// and restoring one. Every wait is followed by a liveness check before members are used again.
// Failures end up in the error state instead of reaching the caller.
Task<void> WireGuardCubit::initialize() {
    auto alive = liveness_.guard();
    co_await preloadLastSelectedServer();
    if (!alive) {
        co_return;
    }
    emit(state().copyWith({.error = QString()}));
    std::exception_ptr failure;
    try {
        std::exception_ptr initFailure;
        try {
            co_await adapter_->nativeInit();
        } catch (...) {
            initFailure = std::current_exception();
        }
        if (!alive) {
            co_return;
        }
        // A platform without the plugin gets its own message and stops here, so no watcher,
        // listener or restore is started. Any other failure is rethrown below and shown as
        // vpnInitFailed.
        if (initFailure && wireguard_plugin::isNotImplemented(initFailure)) {
            runtime::reporter().reportError(initFailure, QStringLiteral("WireGuardCubit nativeInit"));
            emit(state().copyWith({.error = token(MessageCode::vpnPluginUnavailable)}));
            co_return;
        }
        if (initFailure) {
            std::rethrow_exception(initFailure);
        }
        // Spawned, not awaited: start-up goes on while the keys are fetched or made, and a failure
        // there does not fail initialize.
        runtime::spawn(ensureKeyPair(keyService_), QStringLiteral("WireGuard key pair"));
        initializeConnectivityWatchers();
        emit(state().copyWith({.killSwitchEnabled = settings_->getKillSwitchEnabled(),
                               .allowLocalNetwork = settings_->getAllowLocalNetworkEnabled()}));
        co_await adoptAppleKillSwitchFromProfile();
        if (!alive) {
            co_return;
        }
        // Subscribed before the status read below, so that a change during that read still reaches
        // onNativeStatus.
        statusSubscription_ = adapter_->statusStream(
            [this, alive](ConnectionStatus status) {
                if (alive) {
                    onNativeStatus(status);
                }
            },
            [this, alive](std::exception_ptr error) {
                if (alive) {
                    handleNativeStatusError(error);
                }
            });

        // Taken before the read suspends, so confirmInactive receives the epoch the read began in,
        // not one reached while it waited.
        const int epoch = nativeReadEpoch_;
        const ConnectionStatus status = co_await readNativeStatus();
        if (!alive) {
            co_return;
        }
        confirmInactive(status, epoch);
        // Start-up results apply only while no operation has begun: once the user acted, the
        // engine follows the user.
        switch (status) {
        case ConnectionStatus::blocked:
            if (intent_ == 0) {
                showKillSwitchBlocking();
            }
            break;
        case ConnectionStatus::lifted:
            if (intent_ == 0) {
                showAppleLifted(false);
            }
            break;
        case ConnectionStatus::connected:
            // No intent_ test is needed here, since adoptRunningTunnel makes its own after its
            // waits.
            co_await adoptRunningTunnel();
            if (!alive) {
                co_return;
            }
            break;
        default:
            // Spawned so that callers waiting in deferredInitialize are not held up by the
            // restore's delay and connection attempt.
            runtime::spawn(checkAndRestoreConnection(), QStringLiteral("restore the connection"));
            break;
        }
        runtime::reporter().addBreadcrumb(
            {QStringLiteral("vpn.init"), runtime::BreadcrumbLevel::info, QStringLiteral("WireGuard initialized"), {}});
    } catch (...) {
        failure = std::current_exception();
    }
    // The liveness test comes first because the error path below emits on this engine.
    if (!failure || !alive) {
        co_return;
    }
    const QString text = runtime::describeException(failure);
    runtime::reporter().addBreadcrumb({QStringLiteral("vpn.init"),
                                       runtime::BreadcrumbLevel::error,
                                       QStringLiteral("WireGuard init error: ") + text,
                                       {}});
    log::l(QStringLiteral("_initialize"), QStringLiteral("error: ") + text);
    runtime::reporter().reportError(failure, QStringLiteral("WireGuardCubit initialize"));
    emit(state().copyWith({.error = messageToken(MessageCode::vpnInitFailed, VpnErrorHandler::describe(failure))}));
}

// A tunnel that already runs at start: shown as connected to the location saved with it.
Task<void> WireGuardCubit::adoptRunningTunnel() {
    auto alive = liveness_.guard();
    // The location saved with the Apple tunnel takes precedence over the last server in the
    // settings. If neither exists, the copy below changes no location.
    std::optional<QString> location = co_await savedAppleTunnelLocation();
    if (!alive) {
        co_return;
    }
    if (!location) {
        location = settings_->getLastVpnServer();
    }
    // The wait above may have let an operation begin; its locations must not be overwritten by the
    // adopted tunnel's.
    if (intent_ != 0) {
        co_return;
    }
    WireGuardCubitState::Changes changes{.connectedServerLocName = location};
    // Only fills a gap: a location already selected stays selected even if the running tunnel uses
    // another one.
    if (!state().selectedServerLocName) {
        changes.selectedServerLocName = location;
    }
    emit(state().copyWith(changes));
    if (!tunnelSetUp_) {
        co_await setupTunnelIfNeeded({});
        if (!alive || intent_ != 0) {
            co_return;
        }
    }
    // An empty text stands for an unknown location. The current intent_ goes along to tie the
    // observation to this operation.
    runtime::spawn(observeNativeConnection(location.value_or(QString()), intent_),
                   QStringLiteral("follow the running tunnel"));
}

// Handles each native status in two parts. The bookkeeping at the top runs for every report; the
// reaction below it runs only with an open engine, a live session, no blocking environment and no
// attempt under way. Any exception goes to handleNativeStatusError and so does not escape into the
// stream.
void WireGuardCubit::onNativeStatus(ConnectionStatus status) {
    // Native-start bookkeeping: a "disconnected" confirms only when no start came in between.
    const bool startedSince = nativeStartCounter_ != nativeStartSeen_;
    // Marks the starts counted so far as seen. With the counter at 3 and 2 seen, a "disconnected"
    // may belong to the time before the third start and confirms nothing; if the next report finds
    // 3 and 3, it can confirm.
    nativeStartSeen_ = nativeStartCounter_;
    if (status != ConnectionStatus::disconnected) {
        invalidateNativeDisconnected();
    } else if (!startedSince) {
        confirmInactiveLater(status, nativeReadEpoch_);
    }
    try {
        // Pooled connections are dropped once per change of status, and on the first report; a
        // repeated status leaves them alone.
        if (!lastNativeStatus_ || *lastNativeStatus_ != status) {
            lastNativeStatus_ = status;
            dropPooledConnections();
        }
        // Counts every report other than connected, repeats included, and does so before the early
        // returns, so reports during an attempt count too.
        if (status != ConnectionStatus::connected) {
            ++statusGeneration_;
        }
        // Fixed here so that the tasks spawned below can tell whether a newer operation has
        // replaced this one.
        const int operation = intent_;
        // While an attempt runs it owns the tunnel; the listener only keeps its bookkeeping.
        if (isClosed() || environmentBlocked() || !sessionActive() || attemptRunning_) {
            return;
        }
        // During a stop only "disconnected" has an effect, and only if the operation still owns
        // the intent; a late "connected" must not start following the tunnel again.
        if (stopping()) {
            if (status == ConnectionStatus::disconnected && ownsIntent(operation) && stopping()) {
                forceDisconnectedState();
            }
            return;
        }
        // A stop that could not confirm the tunnel gone left "disconnecting" showing; the
        // service may end the tunnel later than the stop waited (a tunnel process that no
        // longer answers is ended after the service's own limits). Its word settles it, and
        // the request to try the disconnect again goes.
        if (status == ConnectionStatus::disconnected && state().connectionState == VpnConnectionState::disconnecting) {
            // Read before the state changes, so that only the unconfirmed-stop message is cleared
            // here and not some other error.
            const bool unconfirmed = state().errorText() == token(MessageCode::vpnInactivityUnconfirmed);
            forceDisconnectedState();
            if (unconfirmed) {
                emit(state().copyWith({.error = QString()}));
            }
            return;
        }
        if (status == ConnectionStatus::blocked) {
            showKillSwitchBlocking();
        } else if (status == ConnectionStatus::connected) {
            runtime::spawn(followConnectedStatus(operation), QStringLiteral("follow the connected tunnel"));
        } else if (status == ConnectionStatus::disconnected &&
                   state().connectionState == VpnConnectionState::connected) {
            // A "disconnected" counts as a drop only while the state shows connected. While it
            // shows connecting or disconnected, the report ends after the bookkeeping.
            checkRequested_ = true;
            runtime::spawn(forceReconnect(QStringLiteral("native_tunnel_dropped")),
                           QStringLiteral("reconnect a dropped tunnel"));
        }
    } catch (...) {
        handleNativeStatusError(std::current_exception());
    }
}

// Resolves the location of a tunnel reported as connected, then hands it to
// observeNativeConnection. The lookups can suspend, so liveness and ownership are tested again
// before their results are used; a newer operation ends this quietly.
Task<void> WireGuardCubit::followConnectedStatus(int operation) {
    auto alive = liveness_.guard();
    try {
        // A tunnel in lifted mode reports connected while its traffic bypasses it.
        if (state().protectionLifted) {
            co_return;
        }
        const bool lifted = co_await appleTunnelLifted();
        if (!alive || lifted || !ownsIntent(operation)) {
            co_return;
        }
        // Order of preference: the location already shown as connected, the one saved with the
        // Apple tunnel, the last server in the settings.
        std::optional<QString> location = state().connectedServerLocName;
        if (!location) {
            location = co_await savedAppleTunnelLocation();
            if (!alive) {
                co_return;
            }
        }
        if (!location) {
            location = settings_->getLastVpnServer();
        }
        if (!ownsIntent(operation)) {
            co_return;
        }
        co_await observeNativeConnection(location.value_or(QString()), operation);
    } catch (...) {
        if (alive) {
            handleNativeStatusError(std::current_exception());
        }
    }
}

// Reconnects to the given location or, without one, to the last server. With requireWasConnected
// it goes on only if the settings say the VPN was connected. In that mode a state of connecting
// does not stop it here, but a running attempt still does after the delay.
Task<void> WireGuardCubit::checkAndRestoreConnection(std::optional<QString> location, bool requireWasConnected) {
    auto alive = liveness_.guard();
    const int operation = intent_;
    const VpnConnectionState current = state().connectionState;
    if (current == VpnConnectionState::connected ||
        (!requireWasConnected &&
         (current == VpnConnectionState::connecting || forcedReconnectRunning_ || attemptRunning_))) {
        log::l(kRestoreTag, QStringLiteral("Tunnel already active, skipping reconnect"));
        co_return;
    }
    // A share of its own lets the failure path clear the saved state even if the engine went away
    // during a wait; that path uses no member.
    const std::shared_ptr<Settings> settings = settings_;
    std::exception_ptr failure;
    try {
        if (requireWasConnected && !settings->wasVpnConnected()) {
            co_return;
        }
        if (!location) {
            location = settings->getLastVpnServer();
        }
        if (!location) {
            // Without any location there is nothing to reconnect to, so the saved connection state
            // is dropped.
            co_await settings->clearVpnConnectionState();
            co_return;
        }
        log::l(kRestoreTag, QStringLiteral("Tunnel not active, auto-reconnecting to ") + *location);
        co_await runtime::Scheduler::instance().sleep(kRestoreDelay);
        if (!alive) {
            co_return;
        }
        // A tunnel adopted during the wait is not restarted.
        if (!ownsIntent(operation) || stopping() || attemptRunning_ ||
            state().connectionState == VpnConnectionState::connected) {
            co_return;
        }
        // Read after the delay, so a change of the setting made during the wait still counts.
        nestedTunnel_ = settings->getVpnNestedTunnel();
        co_await requestConnection(*location, false, true);
        log::l(kRestoreTag, QStringLiteral("Auto-connect initiated for ") + *location);
    } catch (...) {
        // C++ allows no co_await inside a catch handler, so the exception is kept and the clearing
        // is awaited after the block.
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    log::l(kRestoreTag, QStringLiteral("Auto-reconnect failed"), runtime::describeException(failure));
    runtime::reporter().reportError(failure, QStringLiteral("WireGuardCubit restore"));
    // So that the next start does not try again.
    co_await clearConnectionStateQuietly(settings);
}

// Waits for start-up first, so that an adopted tunnel is already known: if it shows as connected,
// the restore returns at once. The connected location is preferred, then the selected one, then
// the last server.
Task<void> WireGuardCubit::connectOnLaunch() {
    auto alive = liveness_.guard();
    co_await deferredInitialize();
    if (!alive || isClosed()) {
        co_return;
    }
    std::optional<QString> location = state().connectedServerLocName;
    if (!location) {
        location = state().selectedServerLocName;
    }
    if (!location) {
        location = settings_->getLastVpnServer();
    }
    if (location && !isClosed()) {
        // False because connecting on launch does not depend on the VPN having been connected
        // before.
        co_await checkAndRestoreConnection(location, false);
    }
}

// With connectIfDisconnected the choice goes to requestUserConnection alone; this method then
// neither publishes nor stores the selection, and persistSelection is not looked at.
void WireGuardCubit::onServerSelected(QString location, SelectionOptions options) {
    if (options.connectIfDisconnected) {
        runtime::spawn(requestUserConnection(location), QStringLiteral("connect to the selected location"));
        return;
    }
    emit(state().copyWith(
        {.selectedServerLocName = location, .selectionPreloading = false, .autoSelectionPending = false}));
    if (options.persistSelection) {
        runtime::spawn(saveSelection(settings_, location), QStringLiteral("store the selected location"));
    }
}

void WireGuardCubit::markAutoSelectionSettled() {
    if (state().autoSelectionPending) {
        emit(state().copyWith({.autoSelectionPending = false}));
    }
}

// Collects labels and host names by locName. A label is trimmed and falls back to the country: "
// Paris " gives "Paris", a blank label with the country "France" gives "France". A blank result is
// not inserted, so an earlier entry stays, as do entries for locations missing from this list.
void WireGuardCubit::cacheServerEndpoints(const QList<ServerLocationPtr> &locations) {
    for (const ServerLocationPtr &location : locations) {
        if (!location || !location->locName || location->locName->isEmpty()) {
            continue;
        }
        const QString &id = *location->locName;
        QString label = location->locLabel.value_or(QString()).trimmed();
        if (label.isEmpty()) {
            label = location->resolvedCountry().value_or(QString());
        }
        if (!label.isEmpty()) {
            locationLabels_.insert(id, label);
        }
        const QString host = location->hostName.value_or(QString()).trimmed();
        if (!host.isEmpty()) {
            endpointHosts_.insert(id, host);
        }
    }
}

} // namespace velmor
