// The one-time set-up of the VPN profile, the native start, and the tunnel's endpoint:
// resolved before the start, validated in the built configuration.

#include "blocs/wire_guard/wire_guard_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit_internal.h"

#include "runtime/reporting.h"
#include "services/vpn_error_handler.h"
#include "services/wire_guard/wireguard_adapter.h"
#include "util/log.h"

#include <QDebug>
#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

namespace velmor {

using runtime::Task;
using namespace wire_guard_internal;

namespace {

// The permission message appears only if the set-up is still unanswered after 3 s; a quick answer
// passes without it.
constexpr runtime::Duration kPermissionHint{3000};
// Bounds how long a superseded set-up goes unnoticed: about a quarter of a second.
constexpr runtime::Duration kRetirePoll{250};
constexpr runtime::Duration kSetupLimit{10000};
constexpr runtime::Duration kStartSlow{10000};
constexpr runtime::Duration kEndpointLookup{2000};

// Runs detached, so it takes the adapter by value to keep it alive and only logs a failure that
// nobody waits for.
Task<void> cancelPendingSetupQuietly(std::shared_ptr<WireguardAdapter> adapter) {
    try {
        co_await adapter->cancelPendingSetup();
    } catch (const std::exception &error) {
        qDebug().noquote() << "WireGuard: retiring the pending setup failed: " + QString::fromUtf8(error.what());
    }
}

// Wraps the future in a task, because the race takes tasks only.
Task<bool> awaitRetired(runtime::Future<bool> retired) {
    co_return co_await retired;
}

// Host and port of a provisioned endpoint; none unless both are there.
std::optional<std::pair<QString, int>> parseEndpoint(const std::optional<QString> &endpoint) {
    if (!endpoint || endpoint->isEmpty()) {
        return std::nullopt;
    }
    // QUrl finds host and port only behind a scheme, hence the prefix. Example: "vpn:51820" gives
    // host vpn and port 51820, while "vpn" alone gives port -1 and so no endpoint. An IPv6 host
    // comes back without its brackets.
    const QUrl url(QStringLiteral("udp://") + *endpoint);
    if (!url.isValid() || url.host().isEmpty() || url.port() < 0) {
        return std::nullopt;
    }
    return std::make_pair(url.host(), url.port());
}

// QHostAddress parses literals only and does no lookup, so a host name yields a null address.
bool isIpAddress(const QString &host) {
    return !QHostAddress(host).isNull();
}

QString joinEndpoint(const QString &address, int port) {
    // A colon marks an IPv6 address, which needs brackets to keep its own colons apart from the
    // one before the port.
    return address.contains(QLatin1Char(':')) ? QStringLiteral("[%1]:%2").arg(address).arg(port)
                                              : QStringLiteral("%1:%2").arg(address).arg(port);
}

// An exception_ptr shows its type only when rethrown. Both the runtime's timeout and the engine's
// count.
bool isTimeout(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const runtime::TimeoutError &) {
        return true;
    } catch (const EngineTimeout &) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace

QString WireGuardCubit::bundleIdentifier() {
    return wireguard_plugin::tunnelExtensionBundleId();
}

QString WireGuardCubit::systemExtensionMessage(const runtime::PlatformError &error) {
    if (error.code() == QLatin1String("system_extension_needs_approval")) {
        return token(MessageCode::vpnErrorSystemExtension);
    }
    if (error.code() == QLatin1String("system_extension_not_in_applications")) {
        return token(MessageCode::vpnErrorSystemExtensionMoveApp);
    }
    if (error.code() == QLatin1String("system_extension_reboot_required")) {
        return token(MessageCode::vpnErrorSystemExtensionRestart);
    }
    // An unlisted code keeps the platform's own text, or the bare code when that text is empty, so
    // the message is not left without a cause.
    return messageToken(MessageCode::vpnErrorSystemExtensionFailed,
                        error.message().isEmpty() ? error.code() : error.message());
}

// Waits for the set-up without a time limit, because the user may have to answer a permission
// question first. The wait ends with that answer or when the operation is superseded, whichever
// comes first.
Task<bool> WireGuardCubit::setupAppleTunnelForConnect(int operation) {
    auto alive = liveness_.guard();
    auto &scheduler = runtime::Scheduler::instance();
    runtime::Timer hint = scheduler.schedule(kPermissionHint, [this, alive, operation] {
        if (alive && ownsIntent(operation)) {
            emit(state().copyWith({.connectionState = VpnConnectionState::connecting,
                                   .error = token(MessageCode::vpnWaitingForPermission)}));
        }
    });

    // The retire signal ends the wait as "not set up" and asks the plug-in to drop its set-up.
    runtime::Completer<bool> retired;
    // Shared between the hook and the cancelled callback, so the running set-up sees the
    // retirement at once.
    auto retiredFlag = std::make_shared<bool>(false);
    auto hook = std::make_shared<std::function<void()>>();
    *hook = [retired, retiredFlag, adapter = adapter_]() mutable {
        // The poll can fire again before it is cancelled, and the hook is also reachable through
        // the member. The flag lets the signal be completed only once.
        if (*retiredFlag) {
            return;
        }
        *retiredFlag = true;
        retired.complete(false);
        runtime::spawn(cancelPendingSetupQuietly(adapter), QStringLiteral("retiring the pending setup"));
    };
    pendingSetupRetire_ = hook;
    runtime::Timer poll = scheduler.periodic(kRetirePoll, [this, alive, operation, hook] {
        if (alive && !ownsIntent(operation)) {
            (*hook)();
        }
    });

    std::vector<Task<bool>> contenders;
    // The operation number lets the set-up keep quiet when it is superseded, and awaitsAnswer
    // selects the wait without a limit.
    contenders.push_back(setupTunnelIfNeeded(
        {.intent = operation, .awaitsAnswer = true, .cancelled = [retiredFlag] { return *retiredFlag; }}));
    contenders.push_back(awaitRetired(retired.future()));
    bool setUp = false;
    std::exception_ptr failure;
    try {
        setUp = co_await runtime::race(std::move(contenders));
    } catch (...) {
        failure = std::current_exception();
    }
    // The timers stop before anything else, on failure too, so a late hint cannot cover the
    // result. For that reason the exception is stored and rethrown only after the clean-up.
    hint.cancel();
    poll.cancel();
    if (!alive) {
        co_return false;
    }
    // A newer connect may have stored its own hook meanwhile, and that one must stay.
    if (pendingSetupRetire_ == hook) {
        pendingSetupRetire_.reset();
    }
    // Removes the permission text only while it is still the one on display; a message set by
    // another step is kept.
    if (!isClosed() && state().errorText() == token(MessageCode::vpnWaitingForPermission)) {
        emit(state().copyWith({.error = QString()}));
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return setUp;
}

// Returns true only when the set-up is done. Most failures become a state change and false; a
// used-up attempt budget is thrown, because the attempt as a whole has to end.
Task<bool> WireGuardCubit::setupTunnelIfNeeded(SetupOptions options) {
    auto alive = liveness_.guard();
    if (environmentBlocked() || !sessionActive()) {
        co_return false;
    }
    // Once the set-up has succeeded later calls do not reach the plug-in, but the environment and
    // session tests above still apply to them.
    if (tunnelSetUp_) {
        co_return true;
    }
    std::exception_ptr failure;
    try {
        auto call = adapter_->setupTunnel(bundleIdentifier(), options.cancelled);
        // Three ways to wait: without limit for a user's answer, within the attempt's remaining
        // budget, or for 10 s when there is no attempt.
        if (options.awaitsAnswer) {
            co_await std::move(call);
        } else if (options.deadline) {
            co_await options.deadline->wait(std::move(call), kSetupLimit);
        } else {
            co_await runtime::withTimeout(std::move(call), kSetupLimit);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) {
        co_return false;
    }
    // A caller that gives no operation number cannot be superseded.
    const bool superseded = options.intent && !ownsIntent(*options.intent);
    if (!failure) {
        // A superseded success is not remembered, so the next connect runs the set-up again.
        if (superseded) {
            co_return false;
        }
        tunnelSetUp_ = true;
        co_return true;
    }

    // The attempt's own timeout passes through unchanged before the timeouts are sorted below.
    try {
        std::rethrow_exception(failure);
    } catch (const ConnectionAttemptTimeout &) {
        throw;
    } catch (...) {
    }
    // Within an attempt any timeout counts as the attempt's. Without one it becomes a message and
    // the declined mark, unless the operation has been superseded.
    if (isTimeout(failure)) {
        if (options.deadline) {
            throw ConnectionAttemptTimeout();
        }
        if (superseded) {
            co_return false;
        }
        qDebug().noquote() << "WireGuardCubit: setupTunnel timed out after 10s";
        emit(state().copyWith(
            {.error = token(MessageCode::vpnSetupTimedOut), .vpnPermissionDeclined = runtime::TimedBool(true)}));
        co_return false;
    }
    if (superseded) {
        co_return false;
    }
    // From here the order decides: missing plug-in, then a conflict with another VPN, then the
    // known platform codes. What matches none of them ends as a declined permission.
    if (wireguard_plugin::isNotImplemented(failure)) {
        runtime::reporter().reportError(failure, QStringLiteral("WireGuardCubit setupTunnel"));
        emit(state().copyWith({.error = token(MessageCode::vpnPluginUnavailable)}));
        co_return false;
    }
    if (const auto conflict = VpnConflict::fromError(failure)) {
        emit(state().copyWith({.vpnConflict = runtime::TimedValue<VpnConflict>(*conflict)}));
        co_return false;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const runtime::PlatformError &error) {
        // The plug-in dropped this set-up in favour of another, which is no failure to tell the
        // user about.
        if (error.code() == QLatin1String(wireguard_plugin::kVpnOperationSupersededCode)) {
            co_return false;
        }
        if (error.code().startsWith(QLatin1String(wireguard_plugin::kSystemExtensionCodePrefix))) {
            emit(state().copyWith({.error = systemExtensionMessage(error)}));
            co_return false;
        }
    } catch (...) {
    }
    // Permission denied, and every other failure.
    emit(state().copyWith({.vpnPermissionDeclined = runtime::TimedBool(true)}));
    co_return false;
}

// Takes an already created start task through to an accepted connection. After each wait a
// superseded operation leaves quietly, and a cubit that is gone ends the wait for the start with
// an exception.
Task<void> WireGuardCubit::finishNativeStart(Task<void> start, QString location, int operation,
                                             ConnectionAttemptDeadline deadline, std::chrono::nanoseconds stepStart,
                                             std::chrono::nanoseconds totalStart, bool userStarted) {
    auto alive = liveness_.guard();
    auto &scheduler = runtime::Scheduler::instance();
    // A slow start only earns a notice; the attempt's budget alone ends the wait.
    runtime::Timer slow = scheduler.schedule(kStartSlow, [this, alive, operation] {
        if (alive && ownsIntent(operation)) {
            emit(state().copyWith(
                {.connectionState = VpnConnectionState::connecting, .error = token(MessageCode::vpnStartSlow)}));
        }
    });
    co_await deadline.wait(std::move(start));
    slow.cancel();
    if (!alive) {
        throwEngineGone();
    }
    // Connections opened before the tunnel belong to the old route, so they are dropped before the
    // readiness check. This happens even if the operation has been superseded, because the tunnel
    // has started all the same.
    dropPooledConnections();
    log::l(kTag, QStringLiteral("Connect timing: native connect ") + msText(scheduler.monotonic() - stepStart));
    if (!ownsIntent(operation)) {
        co_return;
    }
    const ReadinessResult readiness = co_await waitForTunnelReady(operation, deadline, userStarted);
    if (!alive || !ownsIntent(operation)) {
        co_return;
    }
    co_await acceptReadyConnection(location, readiness, operation);
    if (!alive || !ownsIntent(operation)) {
        co_return;
    }
    // Two clocks: with the attempt begun at 0 s, the native step at 2 s, its end at 5 s and
    // acceptance at 6 s, the log shows 3 s for the native connect and 6 s in total.
    const auto total = scheduler.monotonic() - totalStart;
    log::l(kTag, QStringLiteral("Connect timing: total ") + msText(total));
    VpnDiagnostics::instance().logConnectionEstablished(location, total);
}

// Replaces the host name by an address and keeps the port. It falls back in steps: the fresh
// lookup, the address last found for this host, then the endpoint as given. A literal address or
// an unreadable endpoint is returned unchanged.
Task<std::optional<QString>> WireGuardCubit::appleEndpoint(QString location, std::optional<QString> endpoint) {
    auto alive = liveness_.guard();
    const auto parsed = parseEndpoint(endpoint);
    if (!parsed) {
        co_return endpoint;
    }
    const QString host = parsed->first;
    const int port = parsed->second;
    if (isIpAddress(host)) {
        co_return endpoint;
    }
    // Remembers which host belongs to the location, so resolveLiveSwitchHost can refresh it later
    // from the location alone.
    endpointHosts_.insert(location, host);
    std::optional<QString> address;
    std::exception_ptr failure;
    try {
        address = co_await lookupEndpointIp(host);
    } catch (...) {
        // Kept for the log line below; a failed lookup does not stop the connection.
        failure = std::current_exception();
    }
    if (!alive) {
        co_return endpoint;
    }
    if (address) {
        resolvedEndpoints_.insert(host, *address);
    } else {
        log::l(kTag, QStringLiteral("Endpoint ") + host + QStringLiteral(" not resolved: ") +
                         runtime::describeException(failure));
        if (resolvedEndpoints_.contains(host)) {
            address = resolvedEndpoints_.value(host);
        }
    }
    if (!address) {
        co_return endpoint;
    }
    co_return joinEndpoint(*address, port);
}

// The version without a wait: it looks only at addresses found earlier. A literal address is not
// among them, since lookups are done for names only, and so comes back unchanged.
std::optional<QString> WireGuardCubit::resolvedEndpoint(const QString &location,
                                                        const std::optional<QString> &endpoint) {
    const auto parsed = parseEndpoint(endpoint);
    if (!parsed) {
        return endpoint;
    }
    endpointHosts_.insert(location, parsed->first);
    if (!resolvedEndpoints_.contains(parsed->first)) {
        return endpoint;
    }
    return joinEndpoint(resolvedEndpoints_.value(parsed->first), parsed->second);
}

Task<void> WireGuardCubit::resolveLiveSwitchHost(QString location) {
    auto alive = liveness_.guard();
    // An unknown location yields an empty host, and then there is nothing to refresh.
    const QString host = endpointHosts_.value(location);
    if (host.isEmpty() || isIpAddress(host)) {
        co_return;
    }
    try {
        const QString address = co_await lookupEndpointIp(host);
        // Only the stored address is renewed. If the lookup fails, the earlier one stays for
        // resolvedEndpoint to use.
        if (alive) {
            resolvedEndpoints_.insert(host, address);
        }
    } catch (const std::exception &error) {
        log::l(kTag, QStringLiteral("Live switch endpoint lookup failed: ") + QString::fromUtf8(error.what()));
    }
}

Task<QString> WireGuardCubit::lookupEndpointIp(QString host) {
    // Copied before the wait; no member is used afterwards, so the lookup needs no liveness guard.
    const HostLookup resolve = hostLookup_;
    const QStringList addresses = co_await runtime::withTimeout(callHostLookup(resolve, host), kEndpointLookup);
    // An empty answer is turned into an exception, so callers have a single failure path and
    // addresses.first() below has an element to return.
    if (addresses.isEmpty()) {
        throw runtime::StateError(QStringLiteral("VPN endpoint ") + host + QStringLiteral(" did not resolve."));
    }
    // The first IPv4 address wins wherever it stands in the list. Only a host without one gets the
    // first entry.
    for (const QString &address : addresses) {
        if (QHostAddress(address).protocol() == QAbstractSocket::IPv4Protocol) {
            co_return address;
        }
    }
    co_return addresses.first();
}

Task<bool> WireGuardCubit::validateEndpoint(QString config) {
    static const QRegularExpression endpointLine(QStringLiteral("Endpoint\\s*=\\s*(\\S+)"));
    const QRegularExpressionMatch match = endpointLine.match(config);
    // A configuration without an endpoint line passes, because there is nothing to test. If there
    // are several, only the first is examined.
    if (!match.hasMatch()) {
        qDebug().noquote() << "WireGuardCubit: No endpoint found in tunnel config";
        co_return true;
    }
    const QString endpoint = match.captured(1);
    VpnDiagnostics::instance().logConnectionAttempt(state().selectedServerLocName.value_or(QStringLiteral("unknown")),
                                                    endpoint);
    const EndpointValidationResult result = co_await EndpointValidator::validate(endpoint);
    const QString host = endpoint.section(QLatin1Char(':'), 0, 0);
    if (result.reachable) {
        VpnDiagnostics::instance().logEndpointResolution(host, result.addresses, result.duration);
        co_return true;
    }
    const QString reason = result.error.value_or(QString());
    // An unreachable endpoint is recorded here and reported to the caller as false; the shown
    // state is not changed by this method.
    runtime::reporter().addBreadcrumb({QStringLiteral("vpn.endpoint"),
                                       runtime::BreadcrumbLevel::warning,
                                       QStringLiteral("Endpoint unreachable: ") + reason,
                                       {{QStringLiteral("endpoint"), endpoint}}});
    VpnDiagnostics::instance().logEndpointUnreachable(host, result.error.value_or(QStringLiteral("Unknown")));
    co_return false;
}

} // namespace velmor
