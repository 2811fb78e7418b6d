#pragma once

#include "model/certificate_pins.h"
#include "model/security_policy.h"
#include "runtime/async.h"

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace velmor {

class EnvironmentSession;
class HttpClient;

// The security policy and certificate pins in force, with when and for which account they were
// fetched.
struct SecurityData {
    api::SecurityPolicy policy;
    std::optional<api::CertificatePins> pins;
    std::optional<QDateTime> fetchTime; // local time
    std::optional<QString> account;     // Settings::accountOwner at the fetch
    // No policy could be fetched and none was cached: these are the defaults.
    bool isDefault = false;

    // Pinning off, "vpn_config" "10/min", an empty pin map, fetched now, no account.
    static SecurityData defaults();

    // Without a fetch time, or fetched more than 24 hours ago (by the process's scheduler).
    bool isStale() const;
    bool isTlsPinningEnabled() const;
    // Host to its pins; an absent list gives an empty one.
    QMap<QString, QStringList> getCertificatePins() const;

    bool operator==(const SecurityData &) const = default;
};

// Fetches the security data of one environment session for its signed-in account, keeps it in
// the preference store and falls back to that cache, then to the defaults: a fetch always
// gives data, never a failure.
class SecurityService {
public:
    static constexpr const char *kPolicyKey = "security_policy_cached";
    static constexpr const char *kPinsKey = "cert_pins_cached";
    static constexpr const char *kTimestampKey = "security_cache_timestamp";

    // The current session and its shared HTTP client.
    SecurityService();
    // `owner` and a client of the caller's (a local server, a fake transport).
    SecurityService(std::shared_ptr<EnvironmentSession> owner, std::shared_ptr<HttpClient> client);
    ~SecurityService();
    SecurityService(const SecurityService &) = delete;
    SecurityService &operator=(const SecurityService &) = delete;

    const std::shared_ptr<EnvironmentSession> &owner() const;

    // May outlive this object.
    runtime::Task<SecurityData> fetchSecurityData() const;

    // Completes once every cache write queued so far, by any instance, has ended.
    static runtime::Task<void> drainCacheWrites();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace velmor
