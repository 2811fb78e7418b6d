/*
 * Wraps the three calls of the device sign-in: asking for a code, polling for the token, and
 * sending a decision about another device. A service method builds the JSON body and passes it to
 * a free coroutine, which sends it through exchange and reads the answer. Refusals with a 4xx
 * status surface as DeviceFlowException, and unusable code or token answers as FormatError.
 * normalizeDeviceUserCode brings user codes into one form, so a typed code and one in a page
 * address can be compared. Nothing is remembered between calls; the caller keeps the device code
 * and sets the pace of polling.
 */
#include "blocs/device_auth/device_flow_auth_service.h"

#include "api/core/api_client.h"
#include "device_auth/device_auth_config.h"
#include "util/json_errors.h"
#include "util/text_cut.h"

#include <QJsonValue>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmor {

using runtime::Task;

namespace {

// In UTF-16 units; cutAtCodePoint applies it to the trimmed name.
constexpr qsizetype kDeviceNameLimit = 64;

// One row ties an error to its text in the protocol and its printed name. DeviceFlowError::unknown
// has no row, so the lookups below return their own defaults for it; an error added without a row
// would be treated the same way.
struct WireEntry {
    DeviceFlowError error;
    const char *wire;
    const char *name;
};

// In the enumeration's order, which is the order fromWire searches in.
constexpr WireEntry kWire[] = {
    {DeviceFlowError::authorizationPending, "authorization_pending", "authorizationPending"},
    {DeviceFlowError::slowDown, "slow_down", "slowDown"},
    {DeviceFlowError::expiredToken, "expired_token", "expiredToken"},
    {DeviceFlowError::accessDenied, "access_denied", "accessDenied"},
    {DeviceFlowError::invalidGrant, "invalid_grant", "invalidGrant"},
};

QString requiredText(const QJsonObject &json, const char *key) {
    const QJsonValue value = json.value(QLatin1String(key));
    // A value of another JSON type counts as missing, just like a blank text.
    const QString text = value.isString() ? value.toString().trimmed() : QString();
    if (text.isEmpty()) {
        throw FormatError(QStringLiteral("Device authorization has no ") + QLatin1String(key));
    }
    return text;
}

// Whole seconds from a number (truncated) or a decimal text; the default when missing,
// unreadable or below 1, the longest when above it.
std::chrono::seconds secondsOr(const QJsonObject &json, const char *key, std::chrono::seconds fallback,
                               std::chrono::seconds longest) {
    const QJsonValue value = json.value(QLatin1String(key));
    std::optional<qint64> seconds;
    if (value.isDouble()) {
        const double number = std::trunc(value.toDouble());
        if (std::isfinite(number)) {
            // Clamped before the cast, since casting a double outside the range of qint64 is
            // undefined. The lower end of -1 still falls below 1 and so selects the default: 0.9
            // truncates to 0 and gives the default, while 1e300 gives the longest.
            seconds = static_cast<qint64>(std::clamp(number, -1.0, double(longest.count())));
        }
    } else if (value.isString()) {
        const QString text = value.toString().trimmed();
        static const QRegularExpression digits(QStringLiteral(R"(^[+-]?\d+\z)"));
        if (digits.match(text).hasMatch()) {
            bool ok = false;
            const qint64 parsed = text.toLongLong(&ok, 10);
            // Too many digits for any number: far above the bound, or far below 1.
            seconds = ok ? parsed : text.startsWith(QLatin1Char('-')) ? -1 : longest.count();
        }
    }
    if (!seconds || *seconds < 1) {
        return fallback;
    }
    return std::min(std::chrono::seconds(*seconds), longest);
}

// The transport of the three calls: refusals from 400 to 499 become DeviceFlowException,
// everything else passes unchanged.
Task<QJsonObject> exchange(std::shared_ptr<Api> api, QString path, QJsonObject body, bool anySuccess) {
    try {
        // Awaited inside the try block; handing the task back unawaited would let its exceptions
        // pass this handler by.
        co_return co_await api->deviceFlowRequest(std::move(path), std::move(body), anySuccess);
    } catch (const ApiError &error) {
        const int status = error.statusCode();
        if (status < 400 || status > 499) {
            // A bare throw keeps the original error object, so callers can tell a server or
            // transport failure from a refusal.
            throw;
        }
        // A 429 is the standard's "slow down", whatever its body says.
        const DeviceFlowError refusal =
            status == 429 ? DeviceFlowError::slowDown : deviceFlowErrorFromWire(error.code());
        // The wait travels with the refusal; the approval form shows it when there were too many
        // codes.
        throw DeviceFlowException(refusal, status, error.retryAfter());
    }
}

// Like its two neighbours, takes the pointer and the body by value: they live in the coroutine's
// frame and do not depend on the service that started the call.
Task<DeviceAuthorization> requestCodeWith(std::shared_ptr<Api> api, QJsonObject body) {
    const QJsonObject answer =
        co_await exchange(std::move(api), QStringLiteral("/oauth/device/code"), std::move(body), false);
    co_return DeviceAuthorization::fromJson(answer);
}

Task<DeviceFlowToken> pollTokenWith(std::shared_ptr<Api> api, QJsonObject body) {
    const QJsonObject answer =
        co_await exchange(std::move(api), QStringLiteral("/oauth/device/token"), std::move(body), false);
    co_return DeviceFlowToken::fromJson(answer);
}

Task<std::optional<QString>> decideWith(std::shared_ptr<Api> api, QJsonObject body) {
    const QJsonObject answer =
        co_await exchange(std::move(api), QStringLiteral("/v1/device-approvals"), std::move(body), true);
    const QJsonValue name = answer.value(QStringLiteral("device_name"));
    const QString trimmed = name.isString() ? name.toString().trimmed() : QString();
    // A missing, blank or non-text name is not an error, because the decision itself was accepted.
    if (trimmed.isEmpty()) {
        co_return std::nullopt;
    }
    co_return trimmed;
}

} // namespace

// The four texts are required, and the first one missing throws. The two times are optional and
// fall back to defaults within their bounds.
DeviceAuthorization DeviceAuthorization::fromJson(const QJsonObject &json) {
    DeviceAuthorization authorization;
    authorization.deviceCode = requiredText(json, "device_code");
    authorization.userCode = requiredText(json, "user_code");
    authorization.verificationUri = requiredText(json, "verification_uri");
    authorization.verificationUriComplete = requiredText(json, "verification_uri_complete");
    authorization.expiresIn = secondsOr(json, "expires_in", kDeviceFlowDefaultLifetime, kDeviceFlowLongestLifetime);
    authorization.interval = secondsOr(json, "interval", kDeviceFlowDefaultInterval, kDeviceFlowLongestInterval);
    return authorization;
}

bool isExpectedVerificationPage(const DeviceAuthorization &authorization, const QString &expectedHost) {
    const QUrl page(authorization.verificationUriComplete, QUrl::StrictMode);
    // A user code that does not normalise refuses the page below. Without that test, an unreadable
    // code in the address would equal it, none against none.
    const std::optional<QString> code = normalizeDeviceUserCode(authorization.userCode);
    if (!page.isValid() || page.scheme() != QLatin1String("https") || expectedHost.isEmpty() ||
        page.host().toLower() != expectedHost.toLower() || page.port(443) != 443 || !page.userInfo().isEmpty() ||
        page.hasFragment() || !code) {
        return false;
    }
    // The query as it was written: each piece decoded on its own, so an encoded "&" stays inside.
    int userCodes = 0;
    for (const QString &piece : page.query(QUrl::FullyEncoded).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        if (QUrl::fromPercentEncoding(piece.section(QLatin1Char('='), 0, 0).toUtf8()) != QLatin1String("user_code")) {
            continue;
        }
        ++userCodes;
        // A bare "user_code" without "=" has an empty value, which does not normalise, so the page
        // is refused.
        const QString value = piece.contains(QLatin1Char('='))
                                  ? QUrl::fromPercentEncoding(piece.section(QLatin1Char('='), 1).toUtf8())
                                  : QString();
        if (normalizeDeviceUserCode(value) != code) {
            return false;
        }
    }
    // A wrong value has already returned above; this refuses an address without the code and one
    // that repeats the right code.
    return userCodes == 1;
}

DeviceFlowToken DeviceFlowToken::fromJson(const QJsonObject &json) {
    DeviceFlowToken token;
    const QJsonValue access = json.value(QStringLiteral("access_token"));
    // Blank space is not trimmed: the token is kept exactly as received.
    if (!access.isString() || access.toString().isEmpty()) {
        throw FormatError(QStringLiteral("Device token response has no access token"));
    }
    token.accessToken = access.toString();
    const QJsonValue type = json.value(QStringLiteral("token_type"));
    // A missing or empty type leaves the member's own default in place.
    if (type.isString() && !type.toString().isEmpty()) {
        token.tokenType = type.toString();
    }
    const QJsonValue expires = json.value(QStringLiteral("expires_in"));
    if (expires.isDouble()) {
        const double seconds = std::trunc(expires.toDouble());
        // The bound keeps the cast within qint64. A number outside it is ignored and does not fail
        // the token; a negative one inside it is kept.
        if (std::isfinite(seconds) && std::abs(seconds) < 1e15) {
            token.expiresIn = std::chrono::seconds(static_cast<qint64>(seconds));
        }
    }
    return token;
}

// The comparison is exact, including letter case, so "Slow_Down" is unknown.
DeviceFlowError deviceFlowErrorFromWire(const std::optional<QString> &text) {
    if (!text) {
        return DeviceFlowError::unknown;
    }
    for (const WireEntry &entry : kWire) {
        if (*text == QLatin1String(entry.wire)) {
            return entry.error;
        }
    }
    return DeviceFlowError::unknown;
}

// Gives an empty text for unknown, which has no wire form, whereas deviceFlowErrorName gives
// "unknown".
QString deviceFlowErrorWireText(DeviceFlowError error) {
    for (const WireEntry &entry : kWire) {
        if (entry.error == error) {
            return QLatin1String(entry.wire);
        }
    }
    return {};
}

QString deviceFlowErrorName(DeviceFlowError error) {
    for (const WireEntry &entry : kWire) {
        if (entry.error == error) {
            return QLatin1String(entry.name);
        }
    }
    return QStringLiteral("unknown");
}

QString toString(DeviceFlowError error) {
    return QStringLiteral("DeviceFlowError.") + deviceFlowErrorName(error);
}

// The text is fixed at construction because what() returns it later, for example
// "DeviceFlowException(slowDown, 429)". It does not include the wait.
DeviceFlowException::DeviceFlowException(DeviceFlowError error, int statusCode,
                                         std::optional<std::chrono::seconds> retryAfter)
    : std::runtime_error(
          QStringLiteral("DeviceFlowException(%1, %2)").arg(deviceFlowErrorName(error)).arg(statusCode).toStdString()),
      error_(error),
      statusCode_(statusCode),
      retryAfter_(retryAfter) {}

QString DeviceFlowException::toString() const {
    return QString::fromStdString(what());
}

QString deviceApprovalDecisionName(DeviceApprovalDecision decision) {
    return decision == DeviceApprovalDecision::approve ? QStringLiteral("approve") : QStringLiteral("deny");
}

QString toString(DeviceApprovalDecision decision) {
    return QStringLiteral("DeviceApprovalDecision.") + deviceApprovalDecisionName(decision);
}

// Counts twice: compact takes what is neither a space nor a dash, letters takes what is in the
// alphabet. Both must be 8, so no character is missing and none is foreign. " bcdf gbcd" gives
// "BCDF-GBCD", while "bcdf-gbcd!" has a compact count of 9 and gives none.
// formatDeviceUserCodeInput differs in that it drops foreign characters and accepts a partial
// code.
std::optional<QString> normalizeDeviceUserCode(const QString &text) {
    const QString upper = text.toUpper();
    qsizetype compact = 0;
    QString letters;
    for (const QChar c : upper) {
        if (!c.isSpace() && c != QLatin1Char('-')) {
            ++compact;
        }
        // The range test comes first because strchr would match a zero byte against the end of the
        // alphabet.
        if (c.unicode() > 0 && c.unicode() < 128 && std::strchr(kDeviceUserCodeAlphabet, c.toLatin1())) {
            letters.append(c);
        }
    }
    if (compact != 8 || letters.size() != 8) {
        return std::nullopt;
    }
    return letters.left(4) + QLatin1Char('-') + letters.mid(4);
}

QString compiledDeviceSignInClientId() {
    return QString::fromUtf8(device_auth_config::kDeviceSignInClientId).trimmed();
}

DeviceFlowAuthService::DeviceFlowAuthService(std::shared_ptr<Api> api, QString clientId)
    : api_(std::move(api)),
      clientId_(std::move(clientId)) {}

Task<DeviceAuthorization> DeviceFlowAuthService::requestCode(std::optional<QString> deviceName) const {
    const QString name = deviceName ? deviceName->trimmed() : QString();
    QJsonObject body{{QStringLiteral("client_id"), clientId_}, {QStringLiteral("scope"), QStringLiteral("client")}};
    // A blank name is left out of the body, not sent as empty text.
    if (!name.isEmpty()) {
        body.insert(QStringLiteral("device_name"), cutAtCodePoint(name, kDeviceNameLimit));
    }
    return requestCodeWith(api_, std::move(body));
}

Task<DeviceFlowToken> DeviceFlowAuthService::pollToken(QString deviceCode) const {
    // The grant type is the URN that OAuth defines for the device flow. The client id has to be
    // the one the code was requested with, which holds when both calls use the same service.
    QJsonObject body{{QStringLiteral("grant_type"), QStringLiteral("urn:ietf:params:oauth:grant-type:device_code")},
                     {QStringLiteral("device_code"), deviceCode},
                     {QStringLiteral("client_id"), clientId_}};
    return pollTokenWith(api_, std::move(body));
}

Task<std::optional<QString>> DeviceFlowAuthService::decide(QString userCode, DeviceApprovalDecision decision) const {
    // Sent as given: the caller normalises the code first, as DeviceApprovalModel::decide does. No
    // client id is in the body, so a service with an empty one will do.
    QJsonObject body{{QStringLiteral("user_code"), userCode},
                     {QStringLiteral("action"), deviceApprovalDecisionName(decision)}};
    return decideWith(api_, std::move(body));
}

} // namespace velmor
