/*
 * Checks an endpoint's syntax first, then resolves its host, and reports bad syntax, time-outs and
 * failed lookups in the result instead of throwing them. validate() goes from the syntax test to
 * the process-wide cache, and only on a miss to the current resolver, which setLookup() can
 * replace. Cache and resolver are function-local statics, built on first use and shared by later
 * calls.
 */
#include "blocs/wire_guard/endpoint_validator.h"

#include "runtime/errors.h"
#include "wireguard_engine/config_values.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QUrl>

namespace velmor {

using runtime::Task;

Task<QStringList> callHostLookup(HostLookup lookup, QString host) {
    co_return co_await lookup(host);
}

Task<QStringList> lookupHostAddresses(QString host) {
    runtime::Completer<QStringList> answered;
    const auto result = answered.future();
    // The callback holds its own copy of the completer, so an answer arriving after the waiter
    // timed out still has somewhere to go.
    QHostInfo::lookupHost(host, [answered](const QHostInfo &info) mutable {
        if (info.error() != QHostInfo::NoError) {
            answered.completeError(std::make_exception_ptr(HostLookupError(info.errorString().toStdString())));
            return;
        }
        QStringList addresses;
        for (const QHostAddress &address : info.addresses()) {
            addresses << address.toString();
        }
        answered.complete(addresses);
    });
    co_return co_await result;
}

bool EndpointValidator::CachedValidation::isExpired() const {
    return runtime::Scheduler::instance().now() - storedAt > kCacheLife;
}

QHash<QString, EndpointValidator::CachedValidation> &EndpointValidator::cache() {
    static QHash<QString, CachedValidation> entries;
    return entries;
}

HostLookup &EndpointValidator::lookup() {
    static HostLookup current = lookupHostAddresses;
    return current;
}

void EndpointValidator::clearCache() {
    cache().clear();
}

void EndpointValidator::setLookup(HostLookup replacement) {
    lookup() = replacement ? std::move(replacement) : HostLookup(lookupHostAddresses);
}

Task<EndpointValidationResult> EndpointValidator::validate(QString endpoint) {
    // The scheme is there only to make QUrl split host from port: "vpn.example:51820" gives
    // vpn.example and 51820. A missing port reads as -1, so the test for less than 1 rejects it
    // together with 0.
    const QUrl url(QStringLiteral("udp://") + endpoint, QUrl::StrictMode);
    const bool hasBlank = std::any_of(endpoint.cbegin(), endpoint.cend(), [](QChar c) { return c.isSpace(); });
    // Beyond a URL's rules, only what the service accepts in a configuration: it would refuse the
    // connect later, with a less useful error.
    if (hasBlank || !wg::isConfigEndpoint(endpoint) || !url.isValid() || url.host().isEmpty() || url.port() < 1 ||
        url.port() > 65535 || !url.userInfo().isEmpty() || !url.path().isEmpty() || url.hasQuery() ||
        url.hasFragment()) {
        co_return EndpointValidationResult{.error = QStringLiteral("Invalid WireGuard endpoint; expected host:port")};
    }
    // The key is the whole endpoint text, so the same host with another port is resolved again.
    if (const auto cached = cache().constFind(endpoint); cached != cache().constEnd() && !cached->isExpired()) {
        const EndpointValidationResult stored = cached->result;
        co_return stored;
    }

    const auto started = runtime::Scheduler::instance().monotonic();
    const QString host = url.host();
    EndpointValidationResult result;
    try {
        QStringList addresses;
        // A literal address skips the lookup and counts as reachable at once; reachable means
        // resolved, as nothing is sent to the host.
        if (QHostAddress(host).isNull()) {
            // Copied before the first wait, so a setLookup() during it cannot give the retry a
            // different resolver.
            const HostLookup resolve = lookup();
            addresses = co_await runtime::withTimeout(callHostLookup(resolve, host), kLookupTimeout);
            // Only an empty answer is retried; a time-out or lookup error goes straight to the
            // handlers below. The longest wait is 1000 + 500 + 1000 = 2500 ms.
            if (addresses.isEmpty()) {
                co_await runtime::Scheduler::instance().sleep(kRetryPause);
                addresses = co_await runtime::withTimeout(callHostLookup(resolve, host), kLookupTimeout);
            }
        } else {
            addresses << host;
        }
        result.reachable = !addresses.isEmpty();
        result.addresses = addresses;
        if (!result.reachable) {
            result.error = QStringLiteral("DNS resolution returned no addresses");
        }
    } catch (const runtime::TimeoutError &) {
        result.error = QStringLiteral("DNS resolution timed out");
    } catch (const HostLookupError &) {
        result.error = QStringLiteral("DNS resolution failed");
    }
    result.duration = runtime::Scheduler::instance().monotonic() - started;
    if (result.reachable) {
        cache().insert(endpoint, {result, runtime::Scheduler::instance().now()});
    }
    co_return result;
}

} // namespace velmor
