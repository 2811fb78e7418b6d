#pragma once

#include "runtime/async.h"

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

// The client side of the OAuth device authorization grant (RFC 8628) as our backend offers it,
// plus the backend's own call that approves or denies another device's code.

namespace velmor {

class Api;

// What the backend may ask of the polling client. The standard's default interval is 5 s and it
// sets no upper bound on either number; ours keep the arithmetic of deadlines and timers in
// range. A poll at least once a minute: an approval is never noticed later than that. A code
// lives at most an hour: no one waits longer at a sign-in screen, and a new code is one press.
inline constexpr std::chrono::seconds kDeviceFlowDefaultInterval{5};
inline constexpr std::chrono::seconds kDeviceFlowLongestInterval{60};
inline constexpr std::chrono::seconds kDeviceFlowDefaultLifetime{600};
inline constexpr std::chrono::seconds kDeviceFlowLongestLifetime{3600};

// The answer to the code request. Every text is trimmed and non-empty.
struct DeviceAuthorization {
    QString deviceCode;
    QString userCode;
    QString verificationUri;
    QString verificationUriComplete;
    std::chrono::seconds expiresIn = kDeviceFlowDefaultLifetime;
    std::chrono::seconds interval = kDeviceFlowDefaultInterval;

    // Throws FormatError "Device authorization has no <key>" for the first required key that is
    // missing, not a text or blank. "expires_in" and "interval" below 1 or unreadable take their
    // defaults; above their longest, the longest.
    static DeviceAuthorization fromJson(const QJsonObject &json);

    bool operator==(const DeviceAuthorization &) const = default;
};

// Whether the authorization's complete verification URI is the page this client may show or
// open for it: https on `expectedHost` (any letter case) at port 443, without user-info or
// fragment, carrying "user_code" exactly once, normalising to the authorization's code. A QR code
// or a browser never gets another address from the backend.
bool isExpectedVerificationPage(const DeviceAuthorization &authorization, const QString &expectedHost);

// The answer to a successful poll.
struct DeviceFlowToken {
    QString accessToken;
    QString tokenType = QStringLiteral("Bearer");
    std::optional<std::chrono::seconds> expiresIn;

    // Throws FormatError "Device token response has no access token" without a non-empty
    // "access_token" text.
    static DeviceFlowToken fromJson(const QJsonObject &json);

    bool operator==(const DeviceFlowToken &) const = default;
};

// The protocol's refusals, in this order; `unknown` matches no wire text.
enum class DeviceFlowError { authorizationPending, slowDown, expiredToken, accessDenied, invalidGrant, unknown };

// The first value whose wire text equals `text` exactly; unknown otherwise (also when absent).
DeviceFlowError deviceFlowErrorFromWire(const std::optional<QString> &text);
// "authorization_pending", ...; empty for unknown.
QString deviceFlowErrorWireText(DeviceFlowError error);
// The value's name, e.g. "slowDown".
QString deviceFlowErrorName(DeviceFlowError error);
// "DeviceFlowError.<name>".
QString toString(DeviceFlowError error);

// A refused device-flow request: an answer from 400 to 499 (429 always counts as slowDown).
class DeviceFlowException : public std::runtime_error {
public:
    DeviceFlowException(DeviceFlowError error, int statusCode,
                        std::optional<std::chrono::seconds> retryAfter = std::nullopt);

    DeviceFlowError error() const { return error_; }
    int statusCode() const { return statusCode_; }
    // The wait the backend asked for before another try, when it said.
    const std::optional<std::chrono::seconds> &retryAfter() const { return retryAfter_; }
    // "DeviceFlowException(<name>, <status>)".
    QString toString() const;

private:
    DeviceFlowError error_;
    int statusCode_;
    std::optional<std::chrono::seconds> retryAfter_;
};

// What the approving client sends as "action": the value's name.
enum class DeviceApprovalDecision { approve, deny };
QString deviceApprovalDecisionName(DeviceApprovalDecision decision);
// "DeviceApprovalDecision.<name>".
QString toString(DeviceApprovalDecision decision);

// The alphabet of user codes: twenty consonants, no vowels, no "Y", no digits.
inline constexpr char kDeviceUserCodeAlphabet[] = "BCDFGHJKLMNPQRSTVWXZ";

// "XXXX-XXXX" when `text`, apart from whitespace and hyphens anywhere, is exactly 8 letters of
// the alphabet in either case; none otherwise.
std::optional<QString> normalizeDeviceUserCode(const QString &text);

// This client's identifier in the code and token requests: a build setting, trimmed here.
QString compiledDeviceSignInClientId();

// The three device-flow calls over the session's backend client. No state beyond its two
// fields, no timers, no retries: the caller polls and keeps time. Calls may overlap, and a
// call in flight does not need the service object to stay.
class DeviceFlowAuthService {
public:
    // `clientId` is sent as "client_id" as given (also when empty).
    DeviceFlowAuthService(std::shared_ptr<Api> api, QString clientId);

    const std::shared_ptr<Api> &api() const { return api_; }
    const QString &clientId() const { return clientId_; }

    // POST "/oauth/device/code". A blank or absent name sends no "device_name"; a longer one
    // is cut to its first 64 UTF-16 units, never inside a character.
    runtime::Task<DeviceAuthorization> requestCode(std::optional<QString> deviceName = std::nullopt) const;
    // POST "/oauth/device/token": one poll.
    runtime::Task<DeviceFlowToken> pollToken(QString deviceCode) const;
    // POST "/v1/device-approvals" with a code normalizeDeviceUserCode accepted; gives the
    // device's name when the backend tells it. Any 2xx answer is a success.
    runtime::Task<std::optional<QString>> decide(QString userCode, DeviceApprovalDecision decision) const;

private:
    std::shared_ptr<Api> api_;
    QString clientId_;
};

} // namespace velmor
