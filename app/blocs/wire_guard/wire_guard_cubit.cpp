/*
 * Wires the VPN engine together, shuts it down, and keeps the bookkeeping its asynchronous steps
 * rely on to notice that they are out of date. An operation number, raised by each new piece of
 * work, tells a step whether it still owns the engine. A separate phase token decides whether
 * finished work may return the engine to idle. State goes out through an emit that drops it once
 * the engine is closed or its session has ended. The last two coroutines gather a location's
 * server details and turn them into the tunnel's configuration text, recording the DNS choice that
 * text carries.
 */
#include "blocs/wire_guard/wire_guard_cubit.h"

#include "api/core/api.h"
#include "api/core/api_client.h"
#include "config/settings.h"
#include "services/device_identity_service.h"
#include "services/linux_connectivity_source.h"
#include "services/vpn_service.h"
#include "services/wire_guard/wg_key_service.h"
#include "services/wire_guard/wireguard_adapter.h"
#include "util/log.h"

namespace velmor {

using runtime::Task;

namespace {
const QString kTag = QStringLiteral("WireGuardCubit");

// Failures of the plug-in's decision log never matter to the engine.
Task<void> logQuietly(std::shared_ptr<WireguardAdapter> adapter, QString text) {
    // The adapter is held by value in the coroutine frame, so it outlives the wait even if the
    // engine drops its own reference.
    try {
        co_await adapter->logDecision(std::move(text));
    } catch (...) {
    }
}
} // namespace

// Dependencies left empty get their defaults here. The settings are resolved first because the
// default key service and adapter below are built from them.
WireGuardCubit::WireGuardCubit(Dependencies dependencies)
    : StateHolder(WireGuardCubitState::initial()),
      settings_(dependencies.settings ? std::move(dependencies.settings) : Settings::of()),
      vpnService_(std::move(dependencies.vpnService)),
      adapter_(std::move(dependencies.adapter)),
      keyService_(std::move(dependencies.keyService)),
      api_(std::move(dependencies.api)),
      plainHttpClients_(std::move(dependencies.plainHttpClients)),
      publicIpServices_(dependencies.publicIpServices ? *dependencies.publicIpServices : velmor::publicIpServices()),
      egressBaseUrl_(std::move(dependencies.egressBaseUrl)),
      hostLookup_(std::move(dependencies.hostLookup)),
      lifecycle_(std::move(dependencies.lifecycle)),
      notifications_(std::move(dependencies.notifications)),
      captivePortalUrl_(dependencies.captivePortalUrl.value_or(captivePortalCheckUrl())) {
    if (!vpnService_) {
        vpnService_ = std::make_shared<VpnService>();
    }
    if (!keyService_) {
        keyService_ = std::make_shared<WgKeyService>(settings_);
    }
    if (!adapter_) {
        adapter_ = std::make_shared<WireguardAdapter>(false, settings_->owner());
    }
    if (!plainHttpClients_) {
        plainHttpClients_ = makePlainHttpClient;
    }
    if (!hostLookup_) {
        hostLookup_ = lookupHostAddresses;
    }
    if (!lifecycle_) {
        lifecycle_ = systemAppLifecycle();
    }
    if (!notifications_) {
        notifications_ = systemDesktopNotifications();
    }
    connectivitySource_ =
        dependencies.connectivity ? std::move(dependencies.connectivity) : makePlatformConnectivitySource();
    // Built after the adapter default is in place, since the writer takes its own reference. Its
    // hooks capture the engine itself, and close() closes the writer.
    profileWriter_ = std::make_unique<KillSwitchProfileWriter>(
        settings_, adapter_,
        KillSwitchProfileWriter::Hooks{
            .connected = [this] { return state().connectionState == VpnConnectionState::connected; },
            .isCurrent = [this](int operation) { return ownsIntent(operation); },
            .mayStartOnDemand = [this] { nativeMayStart(); },
        });
    // Last on purpose: the preload may use any member set above.
    startPreload();
}

WireGuardCubit::~WireGuardCubit() = default;

void WireGuardCubit::setSessionRenewalHook(SessionRenewalHook hook) {
    renewSession_ = std::move(hook);
}

void WireGuardCubit::setSessionEndedHook(std::function<void()> hook) {
    sessionEnded_ = std::move(hook);
}

// The operation number goes up first, so a step resuming during the tear-down already fails
// ownsIntent. Timers and subscriptions follow, and publishing ends after them.
void WireGuardCubit::close() {
    beginOperation();
    errorAutoClear_.cancel();
    disconnectFallback_.cancel();
    reconcileTimer_.cancel();
    stopConnectionMonitors();
    connectivitySubscription_.cancel();
    connectivityDebounce_.cancel();
    networkLostTimer_.cancel();
    appleTunnelWatch_.cancel();
    lifecycleSubscription_.cancel();
    statusSubscription_.cancel();
    profileWriter_->close();
    // Guards taken from liveness_ now read false, which stops callbacks and coroutines that check
    // one after a wait.
    liveness_.revoke();
    StateHolder::close();
    enterPhase(EnginePhase::closed);
}

bool WireGuardCubit::sessionActive() const {
    return settings_->owner()->isActive();
}

bool WireGuardCubit::emit(WireGuardCubitState next) {
    if (isClosed() || !sessionActive()) {
        return false;
    }
    return StateHolder::emit(std::move(next));
}

// Repeating the shown text neither publishes nor restarts the auto-clear, so the first showing
// sets the deadline.
void WireGuardCubit::emitErrorIfNew(const QString &text) {
    if (state().error && state().error->value() == text) {
        return;
    }
    emit(state().copyWith({.error = text}));
    scheduleErrorAutoClear();
}

void WireGuardCubit::scheduleErrorAutoClear() {
    auto alive = liveness_.guard();
    // Clears whatever error is shown when it fires, also one set after it was armed.
    errorAutoClear_ = runtime::Scheduler::instance().schedule(kErrorAutoClear, [this, alive] {
        if (!alive) {
            return;
        }
        // Clearing stores an empty text rather than no error, so emptiness is tested too, or a
        // cleared error would be published again.
        if (state().error && state().error->isNotEmpty()) {
            emit(state().copyWith({.error = QString()}));
        }
    });
}

runtime::Future<void> WireGuardCubit::completedFuture() {
    runtime::Completer<void> done;
    done.complete();
    return done.future();
}

// With operation 4 running, this returns 5, and from then on ownsIntent(4) is false.
int WireGuardCubit::beginOperation() {
    return ++intent_;
}

// The number is raised before the phase changes so that the phase log line names the new
// operation.
int WireGuardCubit::beginOperation(EnginePhase phase) {
    ++intent_;
    enterPhase(phase);
    return intent_;
}

void WireGuardCubit::enterPhase(EnginePhase next, bool ownWork) {
    if (next == EnginePhase::closed) {
        // The phase underneath stays: it still says whether an environment switch held the engine.
        log::l(kTag, QStringLiteral("Phase ") + enginePhaseName(phase_) + QStringLiteral(" -> closed"));
        return;
    }
    if (isClosed()) {
        return;
    }
    // Done before the comparison below, so work that ends inside a forced reconnect falls back to
    // that phase instead of idle.
    if (next == EnginePhase::idle && forcedReconnectRunning_) {
        next = EnginePhase::forcedReconnect;
    }
    // Counted even when the phase stays the same: if a second attempt raises the token from 3 to
    // 4, the first one's leavePhase(3) no longer ends the phase.
    if (ownWork) {
        ++phaseToken_;
    }
    if (next == phase_) {
        return;
    }
    log::l(kTag, QStringLiteral("Phase ") + enginePhaseName(phase_) + QStringLiteral(" -> ") + enginePhaseName(next) +
                     QStringLiteral(" (operation ") + QString::number(intent_) + QStringLiteral(")"));
    phase_ = next;
}

// Entering idle raises the token as well, so a second call with the same token does nothing.
void WireGuardCubit::leavePhase(int token) {
    if (token == phaseToken_) {
        enterPhase(EnginePhase::idle);
    }
}

bool WireGuardCubit::stopping() const {
    return isClosed() || phase_ == EnginePhase::disconnecting || phase_ == EnginePhase::environmentBlocked;
}

// To be asked again after every wait, as any of the four conditions can change while a step is
// suspended.
bool WireGuardCubit::ownsIntent(int operation) const {
    return !isClosed() && !environmentBlocked() && sessionActive() && operation == intent_;
}

void WireGuardCubit::logDecision(const QString &text) {
    log::l(kTag, text);
    if (adapter_) {
        // Spawned rather than awaited, so a slow plug-in never delays the caller.
        runtime::spawn(logQuietly(adapter_, text), QStringLiteral("decision log"));
    }
}

Task<ServerDetails> WireGuardCubit::getServerDetails(QString locationName) {
    // The callbacks below capture these shared pointers instead of the engine, so they stay valid
    // while provisioning is suspended.
    const std::shared_ptr<WgKeyService> keys = keyService_;
    const std::shared_ptr<Settings> settings = settings_;
    PeerProvisioner provisioner({
        .vpnService = vpnService_,
        .keyPair = [keys] { return keys->getOrCreateKeyPair(); },
        .identity = [] { return DeviceIdentityService::current(); },
        .markDeviceAdopted = [settings]() -> Task<void> { co_await settings->setDeviceUuidAdopted(); },
        .renewSession = renewSession_,
    });
    co_return co_await provisioner.getServerDetails(std::move(locationName));
}

Task<QString> WireGuardCubit::createTunnelConfig(ServerDetails details, std::optional<QString> endpoint,
                                                 QString locationName) {
    Q_UNUSED(locationName); // never written into the text
    // Checked before the first wait, so unusable details leave the settings and the recorded DNS
    // choice untouched.
    checkTunnelDetails(details, endpoint);
    auto alive = liveness_.guard();
    const std::shared_ptr<Settings> settings = settings_;
    co_await settings->removeRetiredDnsOverrides();
    // The engine may have closed during the wait; throwing here keeps the lines below from
    // touching its members.
    if (!alive) {
        throw runtime::StateError(QString::fromLatin1(runtime::state_messages::kVpnEnvironmentTransition));
    }
    // Read once, so the recorded choice and the configuration text cannot differ if the setting
    // changes later.
    const bool useVelmorDns = settings->getUseVelmorDns();
    pendingUseVelmorDns_ = useVelmorDns;
    liveSwitchKeptConfig_ = false;
    co_return buildTunnelConfig(details,
                                {.endpoint = endpoint, .useVelmorDns = useVelmorDns, .nestedTunnel = nestedTunnel_});
}

} // namespace velmor
