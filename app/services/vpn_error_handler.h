#pragma once

#include "l10n/message_code.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <exception>
#include <optional>

namespace velmor {

// Why the backend refuses every connection of the account.
enum class AccountRefusal { accountInactive, deviceClockWrong };

// "AccountRefusal.<name>"
QString accountRefusalText(AccountRefusal refusal);

// A VPN app the system knows of.
struct VpnApp {
    QString package;
    QString label;

    // A map whose "package" and "label" are both texts; none for anything else.
    static std::optional<VpnApp> fromMap(const QVariant &value);
    friend bool operator==(const VpnApp &, const VpnApp &) = default;
};

enum class VpnConflictReason { alwaysOn, adminBlocked };

// Another VPN holds the system, so our profile cannot be set up.
struct VpnConflict {
    VpnConflictReason reason = VpnConflictReason::alwaysOn;
    std::optional<VpnApp> alwaysOnApp;
    QList<VpnApp> otherVpnApps;
    bool lockdown = false;
    bool canOpenVpnSettings = false;

    // The tunnel plug-in's "err_vpn_conflict" platform error with a map of details; none for
    // anything else.
    static std::optional<VpnConflict> fromError(std::exception_ptr error);
    // The always-on app, else the only other app, else none.
    std::optional<VpnApp> likelyApp() const;
    friend bool operator==(const VpnConflict &, const VpnConflict &) = default;
};

// Questions the engine asks of a failure. Stateless; none of them throws, whatever the failure.
class VpnErrorHandler {
public:
    VpnErrorHandler() = delete;

    // The message token the user sees for the failure.
    static QString describe(std::exception_ptr error);
    static std::optional<AccountRefusal> accountRefusal(std::exception_ptr error);
    // The refusal that ends a connection attempt: an account refusal or a skewed device clock.
    static std::optional<AccountRefusal> connectionStop(std::exception_ptr error);
    static bool isSessionEnded(std::exception_ptr error);
    static bool isDeviceLimitExceeded(std::exception_ptr error);
    // The backend's own wording when it sent one, else the device-limit token.
    static QString deviceLimitMessage(std::exception_ptr error);
    // The "error" text of an HTTP client error's JSON answer.
    static std::optional<QString> provisioningErrorKey(std::exception_ptr error);
    // A refusal the backend means (policy), not a fault worth a crash report.
    static bool isExpectedProvisioningFailure(std::exception_ptr error);
    // The network's failure, worth another try (the retry interceptor asks the same question).
    static bool isTransientTransportFailure(std::exception_ptr error);
};

// The engine's connection milestones, to the VPN diagnostic log and to breadcrumbs.
class VpnDiagnostics {
public:
    static VpnDiagnostics &instance();

    void logConnectionAttempt(const QString &server, const QString &endpoint);
    void logEndpointResolution(const QString &hostName, const QStringList &addresses,
                               std::chrono::nanoseconds duration);
    void logEndpointUnreachable(const QString &hostName, const QString &reason);
    void logConnectionEstablished(const QString &server, std::chrono::nanoseconds duration);

    enum class Level { verbose, debug, info, warning, error, critical };
    // "VPN" up to info, then "VPN-WARN", "VPN-ERR", "VPN-CRIT".
    static QString levelTitle(Level level);
    // One diagnostic line: the level's title and the message.
    static QString lineOf(Level level, const QString &message);

private:
    VpnDiagnostics() = default;
    void write(Level level, const QString &message);
};

} // namespace velmor
