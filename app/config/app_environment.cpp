/*
 * Turns the build's configuration into one of two environments and derives the backend addresses
 * and website links from that environment's host. The build's environment comes from an optional
 * name and the backend address, which must agree when both are given. A process-wide selection
 * sits on top: it is filled from the build values on first use or replaced by an explicit switch,
 * which also replaces the session. The shared client's base address and the link helpers at the
 * end read that selection on each call, so they follow a switch.
 */
#include "config/app_environment.h"

#include "config/build_config.h"
#include "config/environment_session.h"
#include "runtime/errors.h"

#include <QStringList>
#include <QUrl>

namespace velmor {

namespace {

// Created on first use and returned by reference, so select and selected work on the same slot. It
// is empty until one of them fills it.
std::optional<AppEnvironment> &selectedEnvironment() {
    static std::optional<AppEnvironment> selected;
    return selected;
}

// Host of a leniently parsed address, lower-cased; empty when it cannot be parsed. QUrl
// reports a host even for some invalid addresses (a bad port), so validity is checked first.
QString hostOf(const QString &address) {
    const QUrl url(address, QUrl::TolerantMode);
    return url.isValid() ? url.host().toLower() : QString();
}

} // namespace

BuildValues BuildValues::compiled() {
    return {QString::fromUtf8(build_config::kEnvironmentName), QString::fromUtf8(build_config::kBackendBaseUrl),
            QString::fromUtf8(build_config::kSiteDomain), QString::fromUtf8(build_config::kBetaHost)};
}

AppEnvironment AppEnvironment::production() {
    return AppEnvironment(Id::production);
}

AppEnvironment AppEnvironment::beta() {
    return AppEnvironment(Id::beta);
}

QList<AppEnvironment> AppEnvironment::values() {
    return {production(), beta()};
}

QString AppEnvironment::name() const {
    switch (id_) {
    case Id::production:
        return QStringLiteral("production");
    case Id::beta:
        return QStringLiteral("beta");
    }
    // The switch covers both ids, and execution must not get here with another value.
    Q_UNREACHABLE();
}

QString AppEnvironment::host(const BuildValues &values) const {
    return id_ == Id::beta ? values.betaHost : values.siteDomain;
}

QString AppEnvironment::backendBaseUrl(const BuildValues &values) const {
    return QStringLiteral("https://") + host(values) + QStringLiteral("/velmorvpnapi");
}

QString AppEnvironment::apiBaseUrl(const BuildValues &values) const {
    return backendBaseUrl(values) + QStringLiteral("/api");
}

QString AppEnvironment::effectiveApiBaseUrl(const BuildValues &values) const {
    const QString configured = values.backendBaseUrl.trimmed();
    // A configured address belongs to the build's own environment only. In a build configured for
    // beta, beta returns that address as written, while production still gets the one derived from
    // its site domain. With no address configured, resolve is not called and so cannot throw.
    if (!configured.isEmpty() && resolve(values) == *this) {
        return configured;
    }
    return apiBaseUrl(values);
}

// The path is appended directly to the host, so it must begin with a slash.
QString AppEnvironment::link(const QString &path, const BuildValues &values) const {
    return QStringLiteral("https://") + host(values) + path;
}

QString AppEnvironment::supportUrl(const BuildValues &values) const {
    return link(QStringLiteral("/support"), values);
}

QString AppEnvironment::termsOfServiceUrl(const BuildValues &values) const {
    return link(QStringLiteral("/tos"), values);
}

QString AppEnvironment::privacyPolicyUrl(const BuildValues &values) const {
    return link(QStringLiteral("/privacy-policy"), values);
}

QString AppEnvironment::downloadsUrl(const BuildValues &values) const {
    return link(QStringLiteral("/downloads"), values);
}

QString AppEnvironment::accountDeletionUrl(const BuildValues &values) const {
    return link(QStringLiteral("/billing/account/delete"), values);
}

// Production reports under a different name than name() gives; beta keeps its own.
QString AppEnvironment::crashReportEnvironment() const {
    return isCutoverProduction() ? QStringLiteral("cutover-production") : name();
}

AppEnvironment AppEnvironment::resolve(const BuildValues &values) {
    const AppEnvironment inferred = inferFromBackendBaseUrl(values);
    const QString givenName = values.environmentName.trimmed();
    if (givenName.isEmpty()) {
        return inferred;
    }
    const std::optional<AppEnvironment> named = byName(givenName);
    if (!named) {
        QStringList expected;
        for (const AppEnvironment &environment : AppEnvironment::values()) {
            expected << environment.name();
        }
        throw runtime::StateError(
            QStringLiteral("CONFIGURATION ERROR: unknown VELMORVPN_ENV \"%1\". Expected one of: %2.")
                .arg(givenName, expected.join(QStringLiteral(", "))));
    }
    const QString backend = values.backendBaseUrl.trimmed();
    // A name alone decides when no address is set: beta with an empty address is beta, although
    // the inference says production. With an address, both must agree, so beta together with a
    // host other than the beta host throws.
    if (backend.isEmpty() || *named == inferred) {
        return *named;
    }
    throw runtime::StateError(QStringLiteral("CONFIGURATION ERROR: VELMORVPN_ENV=%1 contradicts BACKEND_BASE_URL=%2 "
                                             "(host implies %3). Pass a matching pair or drop VELMORVPN_ENV so it "
                                             "is inferred.")
                                  .arg(named->name(), backend, inferred.name()));
}

std::optional<AppEnvironment> AppEnvironment::byName(const QString &name) {
    // The environment names are lower case, so " Beta " matches beta; an empty name matches
    // nothing.
    const QString wanted = name.trimmed().toLower();
    for (const AppEnvironment &environment : values()) {
        if (environment.name() == wanted) {
            return environment;
        }
    }
    return std::nullopt;
}

AppEnvironment AppEnvironment::inferFromBackendBaseUrl(const BuildValues &values) {
    const QString backend = values.backendBaseUrl.trimmed();
    if (backend.isEmpty()) {
        return production();
    }
    // An address written without a scheme parses as a path and has no host, so it falls through to
    // production even if it begins with the beta host.
    const QString backendHost = hostOf(backend);
    // Host names are case-insensitive, so the configured one is compared lower-cased too.
    if (!backendHost.isEmpty() && backendHost == values.betaHost.toLower()) {
        return beta();
    }
    return production();
}

// The order matters: the old session is retired before the selection changes, and the new one
// becomes current only once the selection matches it.
void AppEnvironment::select(AppEnvironment environment) {
    EnvironmentSession::retireCurrent();
    selectedEnvironment() = environment;
    EnvironmentSession::makeCurrent(environment);
}

AppEnvironment AppEnvironment::selected() {
    auto &selected = selectedEnvironment();
    if (!selected) {
        // If resolve throws, the slot stays empty and the next call tries again.
        selected = resolve();
    }
    return *selected;
}

QString AppEnvironment::effectiveBackendBaseUrl(const BuildValues &values) {
    // The values passed in shape the address only; the selection itself is resolved from the
    // compiled values.
    return selected().effectiveApiBaseUrl(values);
}

bool AppEnvironment::isAllowedHost(const QString &hostName, const BuildValues &values) {
    const QString candidate = hostName.toLower();
    const QString domain = values.siteDomain.toLower();
    // An empty domain would make every host "end with" it.
    if (candidate.isEmpty() || domain.isEmpty()) {
        return false;
    }
    // The leading dot keeps the match on a label boundary: for the domain site.test, api.site.test
    // passes and mysite.test does not.
    return candidate == domain || candidate.endsWith(QLatin1Char('.') + domain);
}

namespace constants {

// Like the helpers below, this may be the first use of the selection, and then it throws on a
// wrong build configuration.
QString supportUrl() {
    return AppEnvironment::selected().supportUrl();
}

QString termsOfServiceUrl() {
    return AppEnvironment::selected().termsOfServiceUrl();
}

QString privacyPolicyUrl() {
    return AppEnvironment::selected().privacyPolicyUrl();
}

QString accountDeletionUrl() {
    return AppEnvironment::selected().accountDeletionUrl();
}

} // namespace constants

} // namespace velmor
