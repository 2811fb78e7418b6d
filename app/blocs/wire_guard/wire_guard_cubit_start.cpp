// The engine's start up to its status subscription, the status listener, and the steps that
// the kill switch, the monitors, recovery and the double-VPN guard will own (least behaviour
// until they are built).

#include "blocs/wire_guard/wire_guard_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit_internal.h"

#include "config/settings.h"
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
Task<void> ensureKeyPair(std::shared_ptr<WgKeyService> keys) {
    co_await keys->getOrCreateKeyPair();
}
} // namespace

Task<void> WireGuardCubit::deferredInitialize() {
    if (!initStarted_) {
        initStarted_ = true;
        initFuture_ = runtime::toFuture(initialize());
    }
    const runtime::Future<void> started = *initFuture_;
    co_await started;
}

Task<void> WireGuardCubit::preloadLastSelectedServer() {
    try {
        std::optional<QString> candidate;
        if (settings_->hasUserSelectedVpnServer()) {
            candidate = settings_->getLastSelectedVpnServer();
        }
        if (!candidate) {
            candidate = settings_->getLastVpnServer();
        }
        emit(state().copyWith({.selectedServerLocName = candidate,
                               .selectionPreloading = false,
                               .autoSelectionPending = !candidate.has_value()}));
    } catch (const std::exception &error) {
        qDebug().noquote() << "WireGuardCubit: _preloadLastSelectedServer failed: " + QString::fromUtf8(error.what());
        emit(state().copyWith({.selectionPreloading = false}));
    }
    co_return;
}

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
        if (initFailure && wireguard_plugin::isNotImplemented(initFailure)) {
            runtime::reporter().reportError(initFailure, QStringLiteral("WireGuardCubit nativeInit"));
            emit(state().copyWith({.error = token(MessageCode::vpnPluginUnavailable)}));
            co_return;
        }
        if (initFailure) {
            std::rethrow_exception(initFailure);
        }
        runtime::spawn(ensureKeyPair(keyService_), QStringLiteral("WireGuard key pair"));
        // The connectivity watchers start here once the monitors are built.
        emit(state().copyWith({.killSwitchEnabled = settings_->getKillSwitchEnabled(),
                               .allowLocalNetwork = settings_->getAllowLocalNetworkEnabled()}));
        co_await adoptAppleKillSwitchFromProfile();
        if (!alive) {
            co_return;
        }
        statusSubscription_ = adapter_->statusStream(
            [this, alive](ConnectionStatus status) {
                if (alive) {
                    onNativeStatus(status);
                }
            },
            [](std::exception_ptr error) {
                // The status-stream error handler of the monitors takes this over.
                log::l(kTag, QStringLiteral("status stream error: ") + runtime::describeException(error));
            });
        runtime::reporter().addBreadcrumb(
            {QStringLiteral("vpn.init"), runtime::BreadcrumbLevel::info, QStringLiteral("WireGuard initialized"), {}});
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !alive) {
        co_return;
    }
    const QString text = runtime::describeException(failure);
    runtime::reporter().addBreadcrumb({QStringLiteral("vpn.init"), runtime::BreadcrumbLevel::error,
                                       QStringLiteral("WireGuard init error: ") + text, {}});
    log::l(QStringLiteral("_initialize"), QStringLiteral("error: ") + text);
    runtime::reporter().reportError(failure, QStringLiteral("WireGuardCubit initialize"));
    emit(state().copyWith({.error = messageToken(MessageCode::vpnInitFailed, VpnErrorHandler::describe(failure))}));
}

void WireGuardCubit::onNativeStatus(ConnectionStatus status) {
    // Native-start bookkeeping: a "disconnected" confirms only when no start came in between.
    const bool startedSince = nativeStartCounter_ != nativeStartSeen_;
    nativeStartSeen_ = nativeStartCounter_;
    if (status != ConnectionStatus::disconnected) {
        invalidateNativeDisconnected();
    } else if (!startedSince) {
        confirmInactiveLater(status, nativeReadEpoch_);
    }
    try {
        if (!lastNativeStatus_ || *lastNativeStatus_ != status) {
            lastNativeStatus_ = status;
            dropPooledConnections();
        }
        if (status != ConnectionStatus::connected) {
            ++statusGeneration_;
        }
        const int operation = intent_;
        if (isClosed() || environmentBlocked_ || !sessionActive() || attemptRunning_) {
            return;
        }
        if (stopping_) {
            if (status == ConnectionStatus::disconnected && ownsIntent(operation) && stopping_) {
                forceDisconnectedState();
            }
            return;
        }
        // The blocking notice, the adoption of a running tunnel and the forced reconnect after
        // a dropped tunnel belong to the kill switch and recovery; until they are built a
        // status changes nothing more here.
    } catch (const std::exception &error) {
        log::l(kTag, QStringLiteral("status listener failed: ") + QString::fromUtf8(error.what()));
    }
}

// --- Least behaviour for the parts other work builds ---------------------------------------

// No kill switch is written into the profile yet, so there is never one to lift.
Task<bool> WireGuardCubit::liftAppleKillSwitch() {
    co_return true;
}

// Nothing is written into the profile yet: the write did not happen.
Task<bool> WireGuardCubit::writeAppleKillSwitch() {
    co_return false;
}

Task<bool> WireGuardCubit::writeApplePolicy() {
    co_return false;
}

Task<bool> WireGuardCubit::profileBlocks() {
    co_return false;
}

Task<bool> WireGuardCubit::appleKillSwitchBlocks() {
    co_return false;
}

Task<void> WireGuardCubit::adoptAppleKillSwitchFromProfile() {
    co_return;
}

void WireGuardCubit::setBlockingWhileConnecting(bool blocking) {
    blockingWhileConnecting_ = blocking;
}

bool WireGuardCubit::leavesAppleKillSwitch(bool, int) const {
    return false;
}

bool WireGuardCubit::liveSwitchBelongsTo(int) const {
    return false;
}

void WireGuardCubit::showKillSwitchKept(int operation, bool stopped) {
    if (!ownsIntent(operation)) {
        return;
    }
    if (stopped) {
        forceDisconnectedState();
    }
    emit(state().copyWith({.error = token(MessageCode::vpnKillSwitchChangeFailed)}));
}

Task<bool> WireGuardCubit::detectCaptivePortal() {
    co_return false;
}

Task<std::chrono::milliseconds> WireGuardCubit::handshakeAgeAfterNudge(std::chrono::milliseconds age) {
    co_return age;
}

void WireGuardCubit::stopMonitors() {
    // The statistics, handshake health, passive probes and network-change listener stop here
    // once they exist.
}

Task<WireGuardCubit::DoubleVpnDecision> WireGuardCubit::evaluateDoubleVpn() {
    co_return DoubleVpnDecision{};
}

} // namespace velmor
