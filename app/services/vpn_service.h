#pragma once

#include "analytics/crash_event.h"
#include "runtime/async.h"
#include "runtime/scheduler.h"
#include "services/server_details.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace velmor {

class DeviceIdentity;
class HttpClient;
struct ServerLocation;

// What provisioning a peer gives.
struct ProvisionResult {
    ServerDetails details;
    std::optional<qint64> peerId;
};

// A provisioning failure as it goes to the crash-report service: never with request headers or
// bodies, only these values.
struct ProvisionFailureReport {
    CrashLevel level = CrashLevel::error;
    QMap<QString, QString> tags;
    std::optional<QString> fingerprint;
    // "server", "cf_ray_present", "retry_count", "elapsed_ms"
    QVariantMap diagnostics;
};

// The backend calls of the VPN feature. Every failure reaches the caller. Virtual so that the
// catalogue and the engine can be tested with fakes (which may pass a null client).
class VpnService {
public:
    using FailureReporter = std::function<void(std::exception_ptr, const ProvisionFailureReport &)>;

    // Over the current session's shared client.
    VpnService();
    // `reporter` defaults to the crash-report service.
    explicit VpnService(std::shared_ptr<HttpClient> client, FailureReporter reporter = {});
    virtual ~VpnService();
    VpnService(const VpnService &) = delete;
    VpnService &operator=(const VpnService &) = delete;

    const std::shared_ptr<HttpClient> &client() const { return client_; }

    // POST /api/v1/vpn/provision-peer. A busy server (409 "PROVISIONING_BUSY") is waited for
    // once, as long as its "retry-after" says (1 to 5 s). The answer's private key is never
    // used: the details carry `privateKey`.
    virtual runtime::Task<ProvisionResult> provisionPeer(QString privateKey, QString publicKey, DeviceIdentity identity,
                                                         QString locationSlug, int busyRetryCount = 0);
    // The versioned server list as catalogue locations.
    virtual runtime::Task<QList<ServerLocation>> getVpnServers();
    virtual runtime::Task<QJsonObject> listDevices();
    // With `timeout`, the request is cancelled once it elapses (an HttpClientError of kind cancel).
    // A status other than 200 fails as a bad response that carries the answer.
    virtual runtime::Task<void> removeDevice(QString deviceId, std::optional<runtime::Duration> timeout = std::nullopt);
    // The number of deactivated peers.
    virtual runtime::Task<qint64> removeAllDevices();

    // Latitude and longitude of a region code (the server's location slug).
    static std::optional<std::pair<double, double>> coordinatesOf(const QString &regionCode);
    // Transient provisioning failures are reported once per process; this forgets that one was.
    static void resetTransientReportForTesting();

private:
    static runtime::Task<ProvisionResult> provision(std::shared_ptr<HttpClient> client, FailureReporter reporter,
                                                    QString privateKey, QString publicKey, DeviceIdentity identity,
                                                    QString locationSlug, int busyRetryCount);
    static void reportProvisionFailure(const FailureReporter &reporter, std::exception_ptr error,
                                       const QString &locationSlug, qint64 elapsedMs);
    const std::shared_ptr<HttpClient> &requireClient() const;

    std::shared_ptr<HttpClient> client_;
    FailureReporter reporter_;
};

} // namespace velmor
