/*
 * Sorts exceptions from connecting and provisioning into message tokens, account refusals and
 * yes-or-no answers, and writes connection diagnostics. Errors arrive as exception pointers; small
 * helpers rethrow them to copy out the HTTP client error, its status and the "error" code of its
 * body. The classifying methods build on these helpers, and describe() tries them in a fixed order
 * before it falls back to searching the error's text. The diagnostics part sends each event both
 * to the console and to the reporter as a breadcrumb.
 */
#include "services/vpn_error_handler.h"

#include "api/core/api.h"
#include "api/core/http_types.h"
#include "api/core/interceptors.h"
#include "api/core/qt_http_adapter.h"
#include "runtime/errors.h"
#include "runtime/reporting.h"
#include "util/log.h"

#include <QDebug>
#include <QVariantList>
#include <QVariantMap>

#include <array>
#include <utility>

namespace velmor {

namespace {

// These codes are compared with the body's "error" value exactly, case included.
const QString kSessionEndedCode = QStringLiteral("SESSION_ENDED");
const QString kClientInactive = QStringLiteral("CLIENT_INACTIVE");
const QString kDeviceLimit = QStringLiteral("DEVICE_LIMIT_EXCEEDED");
const QString kBusy = QStringLiteral("PROVISIONING_BUSY");
const QString kKeyInUse = QStringLiteral("PUBLIC_KEY_IN_USE");
const QString kLocationNotFound = QStringLiteral("LOCATION_NOT_FOUND");

// A copy of the HTTP client error that `error` holds, if it holds one.
struct ClientErrorView {
    // Rethrowing is how the type behind an exception pointer is found. Null is turned away first,
    // since rethrowing it is undefined. The error is copied so that it outlives the catch block;
    // any other type leaves the view empty.
    explicit ClientErrorView(const std::exception_ptr &error) {
        if (!error) {
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const HttpClientError &clientError) {
            copy.emplace(clientError);
        } catch (...) {
        }
    }
    // Both dereferencing operators assume a held error, so test the view as a bool before using
    // them.
    const HttpClientError *operator->() const { return &*copy; }
    const HttpClientError &operator*() const { return *copy; }
    explicit operator bool() const { return copy.has_value(); }

    std::optional<HttpClientError> copy;
};

// None covers two cases: the error is not an HTTP client error, or it is one without a response.
std::optional<int> statusOf(const ClientErrorView &view) {
    if (!view || !view->response()) {
        return std::nullopt;
    }
    return view->response()->statusCode;
}

std::optional<QVariantMap> bodyObjectOf(const ClientErrorView &view) {
    // Only a body already decoded to a map is accepted; a list or plain text gives none.
    if (!view || !view->response() || view->response()->data.typeId() != QMetaType::QVariantMap) {
        return std::nullopt;
    }
    return view->response()->data.toMap();
}

std::optional<QString> errorCodeOf(const ClientErrorView &view) {
    const auto body = bodyObjectOf(view);
    if (!body) {
        return std::nullopt;
    }
    const QVariant code = body->value(QStringLiteral("error"));
    // A missing key yields an invalid QVariant, which fails this type test just like a number
    // would.
    if (code.typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    return code.toString();
}

// Both halves have to fit: a 409 with LOCATION_NOT_FOUND does not pass for the statuses 404 and
// 422. A response without a code equals no code, so it gives false.
bool statusAndCode(const ClientErrorView &view, std::initializer_list<int> statuses, const QString &code) {
    const auto status = statusOf(view);
    if (!status || std::find(statuses.begin(), statuses.end(), *status) == statuses.end()) {
        return false;
    }
    return errorCodeOf(view) == code;
}

// The text the last rules search: our own messages without request addresses.
QString textFormOf(const std::exception_ptr &error) {
    if (!error) {
        return {};
    }
    // The first matching clause wins, so the specific types stand before std::exception, which
    // could otherwise take them and lose their extra handling.
    try {
        std::rethrow_exception(error);
    } catch (const HttpClientError &clientError) {
        // "HTTP <method> <url>: <kind>…": the address is not part of what went wrong.
        QString text = clientError.message();
        const QString kind = httpErrorKindName(clientError.kind());
        // Everything before the kind is cut off, because an address containing a word such as
        // "permission" would trigger a text rule in describe(). When the kind is not found, the
        // message stays whole.
        const qsizetype at = text.indexOf(QStringLiteral(": ") + kind);
        if (at >= 0) {
            text = text.mid(at + 2);
        }
        // Adds the text of the cause, at any depth, so that the text rules can also match words
        // found only there.
        if (clientError.inner()) {
            text += QStringLiteral(" ") + textFormOf(clientError.inner());
        }
        return text;
    } catch (const runtime::PlatformError &platformError) {
        QString text = platformError.code() + QStringLiteral(" ") + platformError.message();
        // Details that cannot become a string, such as a map, are left out of the text.
        if (platformError.details() && platformError.details()->canConvert<QString>()) {
            text += QStringLiteral(" ") + platformError.details()->toString();
        }
        return text;
    } catch (const runtime::TimeoutError &timeout) {
        // Its own words ("Timed out after …") would miss the time-out rule.
        return QStringLiteral("timeout: ") + QString::fromUtf8(timeout.what());
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (const QString &text) {
        return text;
    } catch (...) {
    }
    return {};
}

QString token(MessageCode code) {
    return messageToken(code);
}

bool isSocketLevel(const ClientErrorView &view) {
    // An HTTP client error counts by its own kind or by the socket failure it wraps.
    return view && (view->kind() == HttpErrorKind::connectionError ||
                    view->kind() == HttpErrorKind::connectionTimeout || isSocketFailure(view->inner()));
}

} // namespace

QString accountRefusalText(AccountRefusal refusal) {
    switch (refusal) {
    case AccountRefusal::accountInactive:
        return QStringLiteral("AccountRefusal.accountInactive");
    case AccountRefusal::deviceClockWrong:
        return QStringLiteral("AccountRefusal.deviceClockWrong");
    }
    // Reached only by a value outside the enum, since both named values return above.
    return QStringLiteral("AccountRefusal.accountInactive");
}

// --- VpnApp / VpnConflict ------------------------------------------------------------------

std::optional<VpnApp> VpnApp::fromMap(const QVariant &value) {
    if (value.typeId() != QMetaType::QVariantMap) {
        return std::nullopt;
    }
    const QVariantMap map = value.toMap();
    const QVariant package = map.value(QStringLiteral("package"));
    const QVariant label = map.value(QStringLiteral("label"));
    // Both fields have to be strings; an app with only one of them is dropped, never returned half
    // filled.
    if (package.typeId() != QMetaType::QString || label.typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    return VpnApp{package.toString(), label.toString()};
}

std::optional<VpnConflict> VpnConflict::fromError(std::exception_ptr error) {
    if (!error) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(error);
    } catch (const runtime::PlatformError &platformError) {
        // Only this code with a map as details describes a conflict; any other platform error
        // gives none.
        if (platformError.code() != QLatin1String("err_vpn_conflict") || !platformError.details() ||
            platformError.details()->typeId() != QMetaType::QVariantMap) {
            return std::nullopt;
        }
        const QVariantMap details = platformError.details()->toMap();
        const QVariant reason = details.value(QStringLiteral("reason"));
        // An administrator's block is final here: the app entries and flags in the details are not
        // read.
        if (reason.typeId() == QMetaType::QString && reason.toString() == QLatin1String("admin")) {
            return VpnConflict{VpnConflictReason::adminBlocked, std::nullopt, {}, false, false};
        }
        VpnConflict conflict;
        // Any other reason, a missing one included, is treated as an always-on conflict.
        conflict.reason = VpnConflictReason::alwaysOn;
        conflict.alwaysOnApp = VpnApp::fromMap(details.value(QStringLiteral("alwaysOnApp")));
        const QVariant others = details.value(QStringLiteral("otherVpnApps"));
        if (others.typeId() == QMetaType::QVariantList) {
            for (const QVariant &entry : others.toList()) {
                // An unreadable entry is skipped, and the remaining apps are still listed.
                if (auto app = VpnApp::fromMap(entry)) {
                    conflict.otherVpnApps.append(*app);
                }
            }
        }
        // The type test comes before toBool(), which would also turn the number 1 or the text
        // "true" into true. A missing key gives false.
        const auto exactlyTrue = [&details](const char *key) {
            const QVariant value = details.value(QString::fromLatin1(key));
            return value.typeId() == QMetaType::Bool && value.toBool();
        };
        conflict.lockdown = exactlyTrue("lockdown");
        conflict.canOpenVpnSettings = exactlyTrue("canOpenVpnSettings");
        return conflict;
    } catch (...) {
    }
    return std::nullopt;
}

// The app reported as always-on wins. Otherwise a single other app is named, but with two or more
// there is no telling which one is meant, so the result is none.
std::optional<VpnApp> VpnConflict::likelyApp() const {
    if (alwaysOnApp) {
        return alwaysOnApp;
    }
    if (otherVpnApps.size() == 1) {
        return otherVpnApps.first();
    }
    return std::nullopt;
}

// --- VpnErrorHandler -----------------------------------------------------------------------

QString VpnErrorHandler::describe(std::exception_ptr error) {
    const ClientErrorView view(error);
    // Stands before the connection rules, so a failure that fits both is reported as a wrong clock
    // and not as an unreachable network.
    if (isTlsClockSkew(error)) {
        return token(MessageCode::apiDeviceClockWrong);
    }
    // Covers a bare socket error as well as one wrapped in an HTTP client error.
    if (isSocketFailure(error) || isSocketLevel(view)) {
        return token(MessageCode::vpnErrorNetworkUnreachable);
    }
    if (accountRefusal(error) == AccountRefusal::accountInactive) {
        return token(MessageCode::vpnAccountInactive);
    }
    if (isSessionEnded(error)) {
        return token(MessageCode::authSessionEnded);
    }
    if (isDeviceLimitExceeded(error)) {
        return token(MessageCode::vpnErrorDeviceLimitExceeded);
    }
    // A busy answer gets the same message as the 5xx statuses below, though it arrives as a 409.
    if (statusAndCode(view, {409}, kBusy)) {
        return token(MessageCode::vpnErrorServerUnavailable);
    }
    if (statusAndCode(view, {409}, kKeyInUse)) {
        return token(MessageCode::vpnErrorBackend);
    }
    if (statusAndCode(view, {404, 422}, kLocationNotFound)) {
        return token(MessageCode::vpnErrorLocationNotFound);
    }
    // Follows the code rules, so a 500 whose body says SESSION_ENDED is still reported as an ended
    // session.
    if (const auto status = statusOf(view); status && *status >= 500) {
        return token(MessageCode::vpnErrorServerUnavailable);
    }

    // Lower-cased once, so the words searched for below have to be written in lower case.
    const QString text = textFormOf(error).toLower();
    const auto has = [&text](const char *word) { return text.contains(QLatin1String(word)); };
    // Goes before the permission rule, because a text such as "system extension needs permission"
    // contains both.
    if (has("system extension")) {
        return token(MessageCode::vpnErrorSystemExtension);
    }
    if (has("permission") || has("authorization")) {
        return token(MessageCode::vpnErrorPermissionMac);
    }
    // Goes before the time-out rule: "handshake failed: timeout" is reported as a handshake
    // problem.
    if (has("handshake failed") || has("no wireguard handshake")) {
        return token(MessageCode::vpnErrorHandshake);
    }
    // Finds the limit in errors that are not a 409 with the matching code, for example in the text
    // "limit of 5 devices".
    if (has("device_limit_exceeded") || has("device limit") || (has("limit of") && has("devices"))) {
        return token(MessageCode::vpnErrorDeviceLimitExceeded);
    }
    if (has("timeout")) {
        return token(MessageCode::vpnErrorTimeout);
    }
    if (has("unable to resolve host") || has("lookup failed")) {
        return token(MessageCode::vpnErrorDns);
    }
    if (has("backendexception") || has("backend exception")) {
        return token(MessageCode::vpnErrorBackend);
    }
    // "service" alone is too common a word to decide, so it counts only together with "not
    // allowed".
    if (has("foregroundservicestart") || (has("service") && has("not allowed"))) {
        return token(MessageCode::vpnErrorServiceStart);
    }
    return token(MessageCode::vpnErrorGeneric);
}

std::optional<AccountRefusal> VpnErrorHandler::accountRefusal(std::exception_ptr error) {
    const ClientErrorView view(error);
    // A 401 is never an account refusal, even when its body says CLIENT_INACTIVE. With any other
    // status that code is enough.
    if (statusOf(view) == 401) {
        return std::nullopt;
    }
    if (errorCodeOf(view) == kClientInactive) {
        return AccountRefusal::accountInactive;
    }
    return std::nullopt;
}

// Adds the wrong device clock to the refusals, which accountRefusal() itself does not report.
std::optional<AccountRefusal> VpnErrorHandler::connectionStop(std::exception_ptr error) {
    if (auto refusal = accountRefusal(error)) {
        return refusal;
    }
    if (isTlsClockSkew(error)) {
        return AccountRefusal::deviceClockWrong;
    }
    return std::nullopt;
}

bool VpnErrorHandler::isSessionEnded(std::exception_ptr error) {
    // Only the code counts; the status is not looked at.
    return provisioningErrorKey(error) == kSessionEndedCode;
}

bool VpnErrorHandler::isDeviceLimitExceeded(std::exception_ptr error) {
    return statusAndCode(ClientErrorView(error), {409}, kDeviceLimit);
}

// Returns either the body's own message, trimmed, or a message token when that is missing or
// blank. Neither status nor code is checked, so ask isDeviceLimitExceeded() first; otherwise the
// message of an unrelated response would be returned.
QString VpnErrorHandler::deviceLimitMessage(std::exception_ptr error) {
    if (const auto body = bodyObjectOf(ClientErrorView(error))) {
        const QVariant message = body->value(QStringLiteral("message"));
        if (message.typeId() == QMetaType::QString && !message.toString().trimmed().isEmpty()) {
            return message.toString().trimmed();
        }
    }
    return token(MessageCode::vpnErrorDeviceLimitExceeded);
}

std::optional<QString> VpnErrorHandler::provisioningErrorKey(std::exception_ptr error) {
    // Passes the code on as received, including codes this class has no rule for.
    return errorCodeOf(ClientErrorView(error));
}

bool VpnErrorHandler::isExpectedProvisioningFailure(std::exception_ptr error) {
    const ClientErrorView view(error);
    if (!view) {
        return false;
    }
    const auto status = statusOf(view);
    // These count whatever else the response says; a 401 needs no code at all.
    if (accountRefusal(error) || isSessionEnded(error) || status == 401) {
        return true;
    }
    // An HTTP error without a response is not an answer from the server, so it is not an expected
    // refusal.
    if (!status) {
        return false;
    }
    const auto code = errorCodeOf(view);
    // The status alone is not enough: a 404 without the location code stays unexpected, and so
    // does a 409 without one of the three codes below.
    if (*status == 404 || *status == 422) {
        return code == kLocationNotFound;
    }
    if (*status == 409) {
        return code == kDeviceLimit || code == kBusy || code == kKeyInUse;
    }
    return false;
}

bool VpnErrorHandler::isTransientTransportFailure(std::exception_ptr error) {
    if (isSocketFailure(error)) {
        return true;
    }
    const ClientErrorView view(error);
    // The namespace has to be written out, because the plain name would find this member function,
    // which takes an exception pointer, instead of the free one.
    return view && velmor::isTransientTransportFailure(*view);
}

// --- VpnDiagnostics ------------------------------------------------------------------------

VpnDiagnostics &VpnDiagnostics::instance() {
    // Built on first use and shared by all callers.
    static VpnDiagnostics diagnostics;
    return diagnostics;
}

QString VpnDiagnostics::levelTitle(Level level) {
    switch (level) {
    // The three lowest levels share one title, so the console line does not tell them apart.
    case Level::verbose:
    case Level::debug:
    case Level::info:
        return QStringLiteral("VPN");
    case Level::warning:
        return QStringLiteral("VPN-WARN");
    case Level::error:
        return QStringLiteral("VPN-ERR");
    case Level::critical:
        return QStringLiteral("VPN-CRIT");
    }
    return QStringLiteral("VPN");
}

// A warning reads "[VPN-WARN] Endpoint unreachable: …".
QString VpnDiagnostics::lineOf(Level level, const QString &message) {
    return QStringLiteral("[") + levelTitle(level) + QStringLiteral("] ") + message;
}

// Every level goes out through qInfo(), so only the title in the line shows how serious it is.
// noquote() keeps Qt from adding quotes and escapes to the text.
void VpnDiagnostics::write(Level level, const QString &message) {
    // The console sanitizer cleans the line on its way out.
    qInfo().noquote() << lineOf(level, message);
}

namespace {
// Cuts off the remainder instead of rounding: 1.9 ms is logged as 1.
qint64 wholeMs(std::chrono::nanoseconds duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}
// Takes the data by value so that it can be moved into the breadcrumb.
void breadcrumb(const char *category, runtime::BreadcrumbLevel level, const QString &message, QVariantMap data) {
    runtime::reporter().addBreadcrumb({QString::fromLatin1(category), level, message, std::move(data)});
}
} // namespace

void VpnDiagnostics::logConnectionAttempt(const QString &server, const QString &endpoint) {
    const QString message =
        QStringLiteral("Connection attempt → ") + server + QStringLiteral(" (") + endpoint + QStringLiteral(")");
    write(Level::info, message);
    // The breadcrumb repeats the console text and also carries its parts as separate fields, so
    // they can be read without parsing the message.
    breadcrumb("vpn.connection", runtime::BreadcrumbLevel::info, message,
               {{QStringLiteral("server"), server}, {QStringLiteral("endpoint"), endpoint}});
}

void VpnDiagnostics::logEndpointResolution(const QString &hostName, const QStringList &addresses,
                                           std::chrono::nanoseconds duration) {
    // Converted once, so the message and the duration_ms field show the same number.
    const qint64 ms = wholeMs(duration);
    const QString message = QStringLiteral("DNS resolved ") + hostName + QStringLiteral(" → [") +
                            addresses.join(QStringLiteral(", ")) + QStringLiteral("] in ") + QString::number(ms) +
                            QStringLiteral("ms");
    write(Level::info, message);
    breadcrumb("vpn.dns", runtime::BreadcrumbLevel::info, message,
               {{QStringLiteral("hostname"), hostName},
                {QStringLiteral("ips"), addresses},
                {QStringLiteral("duration_ms"), ms}});
}

void VpnDiagnostics::logEndpointUnreachable(const QString &hostName, const QString &reason) {
    const QString message = QStringLiteral("Endpoint unreachable: ") + hostName + QStringLiteral(" — ") + reason;
    write(Level::warning, message);
    breadcrumb("vpn.probe", runtime::BreadcrumbLevel::warning, message,
               {{QStringLiteral("hostname"), hostName}, {QStringLiteral("reason"), reason}});
}

void VpnDiagnostics::logConnectionEstablished(const QString &server, std::chrono::nanoseconds duration) {
    const qint64 ms = wholeMs(duration);
    const QString message =
        QStringLiteral("Connected to ") + server + QStringLiteral(" in ") + QString::number(ms) + QStringLiteral("ms");
    write(Level::info, message);
    // The time is stored as elapsed_ms here but as duration_ms for the name lookup; whoever reads
    // the breadcrumbs has to know both keys.
    breadcrumb("vpn.connection", runtime::BreadcrumbLevel::info, message,
               {{QStringLiteral("server"), server}, {QStringLiteral("elapsed_ms"), ms}});
}

} // namespace velmor
