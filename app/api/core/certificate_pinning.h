#pragma once

#include "api/core/qt_http_adapter.h"
#include "runtime/async.h"
#include "services/security_service.h"

#include <QList>
#include <QMap>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QNetworkReply;

namespace velmor {

class EnvironmentSession;

// The pin table compiled into the build (VELMORVPN_CERT_PINS) and the start-up check of the
// selected environment's backend against it.
class CertificatePinning {
public:
    // Host name (lower case) to its pins.
    using PinTable = QMap<QString, QStringList>;

    CertificatePinning() = delete;

    // Made on first use from the build's setting.
    static const PinTable &builtInPins();
    // "host=pin" entries separated by ';' (a host may come back for more pins). An entry
    // without '=' gives its host with no pins, so the check names it.
    static PinTable parsePinTable(const QString &text);

    // "sha256/" and 43 base64 characters and "=": the shape of a SHA-256 digest.
    static bool isWellFormedPin(const QString &pin);
    // One letter repeated once "sha256/" and "=" are taken out: a stand-in, no real digest.
    static bool isPlaceholderPin(const QString &pin);
    // "sha256/" and the base64 SHA-256 digest of the certificate's SubjectPublicKeyInfo.
    static QString pinOf(const QSslCertificate &certificate);

    // Throws runtime::StateError when `url` has no host with well-formed, real pins in `table`.
    static void validatePinsForBackendUrl(const QString &url, const PinTable &table = builtInPins());
    // validatePinsForBackendUrl of the selected environment's backend when the build names its
    // host (otherwise its pins come with the security policy); also throws the environment's own
    // configuration errors.
    static void validateConfiguration();
    // validateConfiguration for start-up: a problem is printed ("Security validation failed:
    // <error>") and returned, never thrown, so start-up goes on.
    static std::optional<QString> checkConfiguration();
};

// The security data in force for one environment session, and the pin check of the backend
// clients' TLS connections that it drives. One at a time: `instance` replaces it when the
// current session changes.
class CertificatePinningManager : public std::enable_shared_from_this<CertificatePinningManager> {
public:
    static std::shared_ptr<CertificatePinningManager> instance();

    const std::shared_ptr<EnvironmentSession> &session() const { return session_; }
    // Absent until `initialize` has fetched.
    const std::optional<SecurityData> &data() const { return data_; }

    // Fetches with `service` and keeps the data; fails with a "CRITICAL: ..." error when the
    // pins are unfit while pinning is on. Nothing happens for another session's service, or
    // once this manager's session has ended. `buildPins` are enforced from before the fetch on,
    // whatever the policy says; the policy's pins add to them (an empty table pins nothing).
    runtime::Task<void> initialize(const SecurityService &service,
                                   CertificatePinning::PinTable buildPins = CertificatePinning::builtInPins());
    // Makes `buildPins` the build's pins in force: a manager starts with the build's table, so
    // that a session's first requests (the policy's own) are pinned before any policy loads.
    void enforceBuildPins(CertificatePinning::PinTable buildPins);

    enum class Verdict {
        notPinned, // pinning off, or no pins for the host
        matched,
        mismatched, // the connection must be refused
        reported,   // mismatched under a pin set that is not enforced
    };
    // How a TLS connection to `host` whose verified chain (from the server's certificate to
    // the trusted root) is `chain` stands with the pins in force. A pin set with
    // include_subdomains covers the host's subdomains too.
    Verdict verify(const QString &host, const QList<QSslCertificate> &chain) const;

    // The reply hook of the backend clients' Qt transports: checks the pins on the verified
    // chain once the TLS handshake is done, before the request goes out, and again when the
    // reply finishes (a reused connection raises no handshake signal). Certificates the server
    // sent beyond that chain count for nothing.
    static void checkReply(QNetworkReply *reply, QtHttpAdapter::ReplyPhase phase);
    // A backend client's transport whose pooled connections are dropped whenever the pins in
    // force change, so that no later request rides a connection checked against other pins.
    static void watchTransport(const std::shared_ptr<RenewableHttpClientAdapter> &transport);

    struct HostPins {
        QStringList pins;
        bool includeSubdomains = false;
        bool enforce = true;
        bool operator==(const HostPins &) const = default;
    };

private:
    explicit CertificatePinningManager(std::shared_ptr<EnvironmentSession> session);

    static runtime::Task<void> run(std::shared_ptr<CertificatePinningManager> self, runtime::Task<SecurityData> fetch,
                                   CertificatePinning::PinTable buildPins);
    void keep(SecurityData data);
    // The build's rows, and the policy's added to them while pinning is on by policy.
    QMap<QString, HostPins> enforcedRows() const;
    // Throws when pinning is on and the pins are missing, stand-ins or not "sha256/".
    void validatePinsForRelease() const;
    // Prints, once per manager, that the session's backend has no pins in force while pinning
    // is on.
    void reportUnpinnedBackend();

    std::shared_ptr<EnvironmentSession> session_;
    std::optional<SecurityData> data_;
    CertificatePinning::PinTable buildPins_;
    // The pins in force: the build's, and the policy's beside them. Keys in lower case.
    QMap<QString, HostPins> enforced_;
    bool unpinnedBackendReported_ = false;
};

} // namespace velmor
