#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace velmor {

// The configuration an environment is derived from. Normally the values compiled into the
// build; tests pass their own so that resolution stays a pure function of them.
struct BuildValues {
    QString environmentName; // "VELMORVPN_ENV", may be empty
    QString backendBaseUrl;  // "BACKEND_BASE_URL", may be empty
    QString siteDomain;      // host of production
    QString betaHost;        // host of beta

    static BuildValues compiled();
};

// One of the backend environments the client can talk to; every backend address and
// website link is derived from its host.
class AppEnvironment {
public:
    enum class Id { production, beta };

    static AppEnvironment production();
    static AppEnvironment beta();
    // Every environment, in declaration order (the order `byName` searches in).
    static QList<AppEnvironment> values();

    Id id() const { return id_; }
    QString name() const;
    QString host(const BuildValues &values = BuildValues::compiled()) const;

    QString backendBaseUrl(const BuildValues &values = BuildValues::compiled()) const;
    QString apiBaseUrl(const BuildValues &values = BuildValues::compiled()) const;
    // The configured backend address when this is the build's environment and one is
    // configured (left as written; callers normalise the path), else `apiBaseUrl`.
    // Throws runtime::StateError on a wrong configuration, like `resolve`.
    QString effectiveApiBaseUrl(const BuildValues &values = BuildValues::compiled()) const;

    QString supportUrl(const BuildValues &values = BuildValues::compiled()) const;
    QString termsOfServiceUrl(const BuildValues &values = BuildValues::compiled()) const;
    QString privacyPolicyUrl(const BuildValues &values = BuildValues::compiled()) const;
    QString downloadsUrl(const BuildValues &values = BuildValues::compiled()) const;
    QString accountDeletionUrl(const BuildValues &values = BuildValues::compiled()) const;

    bool isCutoverProduction() const { return id_ == Id::production; }
    QString crashReportEnvironment() const;

    // The build's environment, computed afresh each call. Throws runtime::StateError with a
    // "CONFIGURATION ERROR" message when the two build values name an unknown environment or
    // contradict each other.
    static AppEnvironment resolve(const BuildValues &values = BuildValues::compiled());
    // Trimmed and case-insensitive.
    static std::optional<AppEnvironment> byName(const QString &name);
    // Beta when the backend address's host is the beta host; production otherwise, including
    // when the address is empty, unparsable or has no host.
    static AppEnvironment inferFromBackendBaseUrl(const BuildValues &values = BuildValues::compiled());

    // Retires the current session, selects `environment` and makes a fresh, active and
    // writable session for it the current one.
    static void select(AppEnvironment environment);
    // The selected environment; the first call without a prior `select` resolves and keeps it.
    static AppEnvironment selected();
    // Base address of the shared HTTP client: `effectiveApiBaseUrl` of the selected environment.
    static QString effectiveBackendBaseUrl(const BuildValues &values = BuildValues::compiled());
    // Whether `hostName` is the site domain or one of its subdomains (any letter case).
    static bool isAllowedHost(const QString &hostName, const BuildValues &values = BuildValues::compiled());

    friend bool operator==(AppEnvironment, AppEnvironment) = default;

private:
    explicit AppEnvironment(Id id) : id_(id) {}
    QString link(const QString &path, const BuildValues &values) const;

    Id id_;
};

// Website links of the selected environment.
namespace constants {
QString supportUrl();
QString termsOfServiceUrl();
QString privacyPolicyUrl();
QString accountDeletionUrl();
} // namespace constants

} // namespace velmor
