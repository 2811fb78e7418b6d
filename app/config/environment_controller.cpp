#include "config/environment_controller.h"

#include "config/app_environment.h"
#include "config/environment_session.h"
#include "config/settings.h"
#include "config/stores/preference_store.h"
#include "l10n/message_code.h"
#include "runtime/errors.h"
#include "services/security_service.h"
#include "services/wire_guard/wg_key_service.h"
#include "services/wire_guard/wireguard_adapter.h"
#include "util/log.h"
#include "wireguard_plugin_platform.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace velmor {

using runtime::Task;
using wireguard_plugin::ConnectionStatus;

namespace {

bool serviceNotUsable(const std::exception_ptr &error) {
    if (wireguard_plugin::isNotImplemented(error)) {
        return true;
    }
    try {
        std::rethrow_exception(error);
    } catch (const runtime::PlatformError &platform) {
        return platform.code() == QLatin1String(wireguard_plugin::kVpnPermissionDeniedCode);
    } catch (...) {
        return false;
    }
}

const QString kTag = QStringLiteral("EnvironmentController");
const QString kExpired = QStringLiteral("Environment teardown expired");

bool &mutationsFlag() {
    static bool blocked = false;
    return blocked;
}

bool isTimeout(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutException &) {
        return true;
    } catch (const runtime::TimeoutError &) {
        return true;
    } catch (...) {
    }
    return false;
}

template<typename T>
Task<T> failOnExpiry(runtime::Future<void> expiry) {
    co_await expiry;
    throw TimeoutException(kExpired);
}

// The task's outcome, unless the deadline passes first: then the wait is abandoned with the
// expiry error (the task itself runs on to its end or its next check).
template<typename T>
Task<T> untilExpiry(Task<T> task, runtime::Future<void> expiry) {
    if (expiry.isDone()) {
        throw TimeoutException(kExpired);
    }
    std::vector<Task<T>> contenders;
    contenders.push_back(std::move(task));
    contenders.push_back(failOnExpiry<T>(expiry));
    co_return co_await runtime::race(std::move(contenders));
}

// The stored record; an empty one when it is absent, not JSON or not an object.
QJsonObject readSelection(PreferenceStore &preferences) {
    const std::optional<QString> text =
        preferences.getString(QString::fromLatin1(EnvironmentController::kSelectionKey));
    if (!text) {
        return {};
    }
    const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8());
    return document.isObject() ? document.object() : QJsonObject();
}

} // namespace

struct EnvironmentController::Transaction {
    bool expired = false;
    bool committed = false;
    bool released = false;
    // Completed when the deadline passes (and when the transaction ends, to release waiters).
    runtime::Completer<void> expiry;
    std::shared_ptr<EnvironmentSession> frozen;

    void check() const {
        if (expired) {
            throw TimeoutException(kExpired);
        }
    }
    // Lifts the process-wide block and thaws the frozen session, once: a transaction that ends
    // late must not lift the block of one that runs by then.
    void release() {
        if (std::exchange(released, true)) {
            return;
        }
        setVpnMutationsBlocked(false);
        if (frozen) {
            frozen->setWritable(true);
        }
    }
};

EnvironmentController::EnvironmentController(std::shared_ptr<WireguardAdapter> adapter)
    : adapter_(adapter ? std::move(adapter) : std::make_shared<WireguardAdapter>(true)),
      listeners_(std::make_shared<std::vector<std::pair<std::uint64_t, std::function<void()>>>>()) {}

// Gone mid-transaction: what the transaction holds goes with the controller, even while it
// waits for a call that never returns; it stops at its next check.
EnvironmentController::~EnvironmentController() {
    liveness_.revoke();
    if (const auto transaction = running_.lock()) {
        transaction->expired = true;
        transaction->release();
        transaction->expiry.complete();
    }
}

bool EnvironmentController::vpnMutationsBlocked() {
    return mutationsFlag();
}

void EnvironmentController::setVpnMutationsBlocked(bool blocked) {
    mutationsFlag() = blocked;
}

runtime::Subscription EnvironmentController::addListener(std::function<void()> listener) {
    const auto id = nextListener_++;
    listeners_->emplace_back(id, std::move(listener));
    std::weak_ptr<std::vector<std::pair<std::uint64_t, std::function<void()>>>> weak = listeners_;
    return runtime::Subscription([weak, id] {
        if (auto listeners = weak.lock()) {
            std::erase_if(*listeners, [id](const auto &entry) { return entry.first == id; });
        }
    });
}

void EnvironmentController::notify() {
    const auto snapshot = *listeners_;
    for (const auto &[id, listener] : snapshot) {
        try {
            listener();
        } catch (...) {
            runtime::reportUnhandled(std::current_exception(), QStringLiteral("environment listener"));
        }
    }
}

Task<void> EnvironmentController::initialize() {
    if (busy_) {
        co_return;
    }
    auto alive = liveness_.guard();
    busy_ = true;
    errorToken_.reset();
    notify();

    auto transaction = std::make_shared<Transaction>();
    running_ = transaction;
    // The deadline is real: every wait before the commit races it, so a call that never
    // returns cannot keep the transaction (and its spinner) running.
    deadline_ = runtime::Scheduler::instance().schedule(kDeadline, [this, alive, transaction] {
        if (!alive) {
            return;
        }
        transaction->expired = true;
        transaction->expiry.complete();
        errorToken_ = messageToken(MessageCode::environmentTeardownPending);
        notify();
    });

    std::exception_ptr failure;
    try {
        co_await runSteps(transaction);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) {
        co_return; // disposed mid-way: the destructor released what it held
    }
    if (failure) {
        const bool timedOut = isTimeout(failure);
        if (timedOut) {
            transaction->expired = true;
        }
        log::l(kTag, QStringLiteral("Environment transaction failed: ") + runtime::describeException(failure));
        if (transaction->committed) {
            ready_ = false;
            errorToken_ = messageToken(MessageCode::environmentInitFailed);
        } else if (timedOut) {
            errorToken_ = messageToken(MessageCode::environmentTeardownPending);
        } else {
            errorToken_ = messageToken(MessageCode::environmentVpnStateInitFailed);
        }
    }
    finish(transaction);
}

void EnvironmentController::finish(const std::shared_ptr<Transaction> &transaction) {
    deadline_.cancel();
    transaction->expiry.complete();
    if (blockVpnMutations_) {
        try {
            blockVpnMutations_(false);
        } catch (...) {
            runtime::reportUnhandled(std::current_exception(), QStringLiteral("environment unblock"));
        }
    }
    transaction->release();
    try {
        EnvironmentSession::current()->setWritable(true);
    } catch (...) {
        // No session can be made for a wrong build configuration: nothing to thaw.
    }
    busy_ = false;
    notify();
}

Task<void> EnvironmentController::runSteps(std::shared_ptr<Transaction> transaction) {
    auto alive = liveness_.guard();
    const auto expiry = transaction->expiry.future();
    const Check check = [transaction] { transaction->check(); };
    const auto requireAlive = [&alive] {
        if (!alive) {
            throw runtime::StateError(QStringLiteral("Environment controller disposed."));
        }
    };

    // The process's one store; it reads through to its file.
    PreferenceStore &preferences = PreferenceStore::instance();
    const QJsonObject record = readSelection(preferences);
    const QJsonValue name = record.value(QStringLiteral("environment"));
    const std::optional<AppEnvironment> stored = AppEnvironment::byName(name.isString() ? name.toString() : QString());
    const AppEnvironment target = AppEnvironment::resolve();
    const bool switching = stored && *stored != target;
    const QJsonValue version = record.value(QStringLiteral("version"));
    const bool legacy = !(version.isDouble() && version.toDouble() == 1) || !stored;
    const QJsonValue ownerValue = record.value(QStringLiteral("nativeOwner"));
    const QString owner = ownerValue.isString() ? ownerValue.toString() : QString();

    check();
    if (blockVpnMutations_) {
        blockVpnMutations_(true);
    }
    setVpnMutationsBlocked(true);
    if (drainVpnOperations_) {
        co_await untilExpiry(drainVpnOperations_(), expiry);
        requireAlive();
    }
    co_await untilExpiry(WireguardAdapter::drainMutations(), expiry);
    requireAlive();

    check();
    // Whose VPN profile the service holds once this transaction commits.
    QString nativeOwner = target.name();
    if (legacy || switching || owner != target.name()) {
        std::exception_ptr teardownFailure;
        try {
            co_await untilExpiry(teardownNative(check, false), expiry);
        } catch (...) {
            teardownFailure = std::current_exception();
        }
        requireAlive();
        if (teardownFailure) {
            // A service that is not running, or that does not take this user yet, is set up in
            // the onboarding step that comes after this one: the user must get that far. The
            // profile it may hold stays unowned, so the first start the service answers tears
            // it down, unless this user sets a profile up first (watchForOwner).
            if (!serviceNotUsable(teardownFailure)) {
                std::rethrow_exception(teardownFailure);
            }
            log::l(kTag, QStringLiteral("VPN service not usable yet: tear-down left for a later start"));
            nativeOwner.clear();
        }
        check();
    }

    // No store write of this session may start from here; the pending ones finish first.
    transaction->frozen = EnvironmentSession::current();
    transaction->frozen->setWritable(false);
    co_await untilExpiry(Settings::drainWrites(), expiry);
    co_await untilExpiry(WgKeyService::drainPending(), expiry);
    co_await untilExpiry(SecurityService::drainCacheWrites(), expiry);
    requireAlive();

    if (legacy) {
        co_await untilExpiry(Settings::invalidateLegacyState(), expiry);
        co_await untilExpiry(WgKeyService::invalidateLegacyState(), expiry);
        requireAlive();
        check();
    }
    if (switching) {
        co_await untilExpiry(Settings::clearEnvironmentAuth(target), expiry);
        requireAlive();
        check();
    }

    const QJsonObject next{{QStringLiteral("environment"), target.name()},
                           {QStringLiteral("nativeOwner"), nativeOwner},
                           {QStringLiteral("version"), 1}};
    const bool persisted = co_await untilExpiry(
        preferences.setString(QString::fromLatin1(kSelectionKey),
                              QString::fromUtf8(QJsonDocument(next).toJson(QJsonDocument::Compact))),
        expiry);
    requireAlive();
    if (!persisted) {
        throw runtime::StateError(QStringLiteral("Could not persist environment selection."));
    }

    check();
    deadline_.cancel();
    AppEnvironment::select(target);
    transaction->committed = true;
    if (nativeOwner.isEmpty()) {
        watchForOwner(target.name());
    } else {
        ownerWatch_.cancel();
    }

    // Binds the account of the new session's store.
    co_await Settings::of()->getSignInData();
    requireAlive();
    if (onCommitted_) {
        co_await onCommitted_();
        requireAlive();
    }
    ready_ = true;
}

void EnvironmentController::watchForOwner(QString environment) {
    auto alive = liveness_.guard();
    ownerWatch_ = WireguardAdapter::listenProfileSetUp([this, alive, environment] {
        if (alive) {
            runtime::spawn(recordOwner(environment), QStringLiteral("environment owner"));
        }
    });
}

Task<void> EnvironmentController::recordOwner(QString environment) {
    if (busy_) {
        co_return; // the running transaction writes the record
    }
    auto alive = liveness_.guard();
    PreferenceStore &preferences = PreferenceStore::instance();
    QJsonObject record = readSelection(preferences);
    if (record.value(QStringLiteral("environment")).toString() != environment ||
        !record.value(QStringLiteral("nativeOwner")).toString().isEmpty()) {
        ownerWatch_.cancel();
        co_return;
    }
    record.insert(QStringLiteral("nativeOwner"), environment);
    // One write at a time; a failed one goes on watching, unless a transaction set its own watch.
    runtime::Subscription watch = std::move(ownerWatch_);
    const bool persisted = co_await preferences.setString(
        QString::fromLatin1(kSelectionKey), QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact)));
    if (!alive) {
        co_return;
    }
    if (persisted) {
        log::l(kTag, QStringLiteral("VPN profile set up: owned by ") + environment);
    } else {
        log::l(kTag, QStringLiteral("Could not record the VPN profile's owner; the next set-up tries again"));
        if (!ownerWatch_.isActive()) {
            ownerWatch_ = std::move(watch);
        }
    }
}

Task<void> EnvironmentController::teardownNative(Check check, bool keepProfile) {
    // Only locals from here on: the adapter is shared, so the tear-down may outlive its caller.
    std::shared_ptr<WireguardAdapter> adapter = adapter_;
    const auto verify = [&check] {
        if (check) {
            check();
        }
    };

    co_await adapter->nativeInit();
    verify();
    if (!co_await adapter->setKillSwitchPolicy(false, false)) {
        throw runtime::StateError(QStringLiteral("The kill switch could not be turned off."));
    }
    verify();
    if (co_await adapter->status() != ConnectionStatus::disconnected) {
        verify();
        co_await adapter->disconnect();
    }
    verify();
    // No count limit: the caller's check ends a tunnel that never stops.
    while (true) {
        const ConnectionStatus status = co_await adapter->status();
        verify();
        if (status == ConnectionStatus::disconnected) {
            break;
        }
        co_await runtime::Scheduler::instance().sleep(kTeardownPoll);
        verify();
    }
    if (keepProfile) {
        co_await adapter->clearTunnelConfiguration();
    } else {
        co_await adapter->removeTunnelConfiguration();
    }
    verify();
    if (co_await adapter->status() != ConnectionStatus::disconnected) {
        throw runtime::StateError(QStringLiteral("VPN is still active after profile removal."));
    }
    verify();
}

} // namespace velmor
