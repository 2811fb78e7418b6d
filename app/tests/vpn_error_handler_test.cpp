/*
 * Builds failures of VPN calls and checks what is made of them: a message token, a reason to stop
 * connecting, or a yes or no on how to treat them. Small helpers wrap an HTTP failure, a network
 * reply error or a plain text in a std::exception_ptr, and the tables pass those to
 * VpnErrorHandler, whose describe() takes the first rule that fits. The remaining tests read a VPN
 * conflict out of a platform error and follow connection milestones into the breadcrumbs that the
 * fixture's reporter records.
 */
#include "services/vpn_error_handler.h"

#include "api/core/http_types.h"
#include "api/core/qt_http_adapter.h"
#include "runtime/errors.h"
#include "testing/virtual_time.h"

#include <gtest/gtest.h>

#include <system_error>

namespace velmor {
namespace {

using namespace std::chrono_literals;

// Without a status the error carries no response, as when the connection failed before any answer,
// and the body argument is then ignored. The inner error stands for the lower-level cause; rows
// that need one pass {} for the body to reach it.
std::exception_ptr clientError(HttpErrorKind kind, std::optional<int> status = std::nullopt, QVariant body = {},
                               std::exception_ptr inner = nullptr, const QString &message = {}) {
    RequestOptions request;
    request.method = "POST";
    request.baseUrl = QStringLiteral("https://velmorvpn.example/velmorvpnapi");
    request.path = QStringLiteral("/api/v1/vpn/provision-peer");
    std::optional<HttpResponse> response;
    if (status) {
        HttpResponse answer;
        answer.request = request;
        answer.statusCode = *status;
        answer.data = body;
        response = answer;
    }
    return std::make_exception_ptr(HttpClientError(kind, request, response, inner, message));
}

// The body holds just the fields that were given, so answer(503) carries an empty map and no code.
// The fixed message has none of the words the text rules look for, which is why an unknown code
// such as NOPE on a 404 ends as the generic message.
std::exception_ptr answer(int status, const QString &code = {}, const QString &message = {}) {
    QVariantMap body;
    if (!code.isEmpty()) {
        body.insert(QStringLiteral("error"), code);
    }
    if (!message.isEmpty()) {
        body.insert(QStringLiteral("message"), message);
    }
    return clientError(HttpErrorKind::badResponse, status, body, nullptr,
                       QStringLiteral("Provision-peer failed with status: %1").arg(status));
}

// Used as the inner error of an HTTP failure, where the Qt code tells a socket failure from a TLS
// one and the text tells one TLS failure from another.
std::exception_ptr replyError(QNetworkReply::NetworkError code, const QString &text) {
    return std::make_exception_ptr(NetworkReplyError(code, text));
}

std::exception_ptr text(const char *what) {
    return std::make_exception_ptr(std::runtime_error(what));
}

// A device clock that runs behind makes a good certificate look as if it were not valid yet. The
// text also says "handshake", a word that a later rule looks for, so the clock rule has to come
// first.
const auto kClockSkew = [] {
    return replyError(QNetworkReply::SslHandshakeFailedError, "SSL handshake failed: The certificate is not yet valid");
};
const auto kRefused = [] { return replyError(QNetworkReply::ConnectionRefusedError, "Connection refused"); };

QString tokenOf(MessageCode code) {
    return messageToken(code);
}

// Each case also matches a later rule, so a rule out of order shows.
TEST(VpnErrorHandlerDescribe, RulesApplyInTheirOrder) {
    struct Case {
        const char *label;
        std::exception_ptr error;
        MessageCode expected;
    };
    const QVariantMap inactive{{QStringLiteral("error"), QStringLiteral("CLIENT_INACTIVE")}};
    // Reading the rows in pairs shows the order: a 403 with CLIENT_INACTIVE is an account matter,
    // but with a refused connection inside it the network wins. LOCATION_NOT_FOUND counts on 404
    // and 422, while on 500 the status decides. "System Extension needs permission, timeout" holds
    // the words of three text rules and takes the first. A receive time-out does not count as an
    // unreachable network the way a connection time-out does; it reaches the text rules and
    // becomes the time-out message. "limit of" needs "devices" as well.
    const std::vector<Case> cases{
        {"clock skew before socket rules", clientError(HttpErrorKind::connectionError, std::nullopt, {}, kClockSkew()),
         MessageCode::apiDeviceClockWrong},
        {"socket failure itself",
         std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::network_unreachable))),
         MessageCode::vpnErrorNetworkUnreachable},
        {"connection error", clientError(HttpErrorKind::connectionError), MessageCode::vpnErrorNetworkUnreachable},
        {"connection time-out", clientError(HttpErrorKind::connectionTimeout), MessageCode::vpnErrorNetworkUnreachable},
        {"inner socket failure beats account refusal",
         clientError(HttpErrorKind::badResponse, 403, inactive, kRefused()), MessageCode::vpnErrorNetworkUnreachable},
        {"account inactive beats session ended", clientError(HttpErrorKind::badResponse, 403, inactive),
         MessageCode::vpnAccountInactive},
        {"session ended, any status", answer(403, QStringLiteral("SESSION_ENDED")), MessageCode::authSessionEnded},
        {"device limit", answer(409, QStringLiteral("DEVICE_LIMIT_EXCEEDED")),
         MessageCode::vpnErrorDeviceLimitExceeded},
        {"busy", answer(409, QStringLiteral("PROVISIONING_BUSY")), MessageCode::vpnErrorServerUnavailable},
        {"key in use", answer(409, QStringLiteral("PUBLIC_KEY_IN_USE")), MessageCode::vpnErrorBackend},
        {"location 404", answer(404, QStringLiteral("LOCATION_NOT_FOUND")), MessageCode::vpnErrorLocationNotFound},
        {"location 422", answer(422, QStringLiteral("LOCATION_NOT_FOUND")), MessageCode::vpnErrorLocationNotFound},
        {"location code on a 500 is a server failure", answer(500, QStringLiteral("LOCATION_NOT_FOUND")),
         MessageCode::vpnErrorServerUnavailable},
        {"503", answer(503), MessageCode::vpnErrorServerUnavailable},
        {"404 with another code falls to the text rules", answer(404, QStringLiteral("NOPE")),
         MessageCode::vpnErrorGeneric},
        {"401 inactive is no refusal", answer(401, QStringLiteral("CLIENT_INACTIVE")), MessageCode::vpnErrorGeneric},
        {"system extension before permission", text("System Extension needs permission, timeout"),
         MessageCode::vpnErrorSystemExtension},
        {"permission before handshake", text("Permission denied: handshake failed"),
         MessageCode::vpnErrorPermissionMac},
        {"authorization", text("Authorization refused"), MessageCode::vpnErrorPermissionMac},
        {"platform error text",
         std::make_exception_ptr(
             runtime::PlatformError(QStringLiteral("vpn_permission_denied"), QStringLiteral("refused"))),
         MessageCode::vpnErrorPermissionMac},
        {"handshake before device limit", text("Handshake failed (device limit)"), MessageCode::vpnErrorHandshake},
        {"no handshake, any case", text("NO WireGuard HANDSHAKE within 15 s"), MessageCode::vpnErrorHandshake},
        {"device limit text before timeout", text("device_limit_exceeded after timeout"),
         MessageCode::vpnErrorDeviceLimitExceeded},
        {"limit of n devices", text("You reached the limit of 5 devices"), MessageCode::vpnErrorDeviceLimitExceeded},
        {"limit of without devices", text("limit of patience"), MessageCode::vpnErrorGeneric},
        {"receive time-out falls to the text rules", clientError(HttpErrorKind::receiveTimeout),
         MessageCode::vpnErrorTimeout},
        {"timeout before dns", text("timeout: unable to resolve host"), MessageCode::vpnErrorTimeout},
        {"a call that ran out of time", std::make_exception_ptr(runtime::TimeoutError(std::chrono::seconds(30))),
         MessageCode::vpnErrorTimeout},
        {"dns", text("Unable to resolve host \"x\""), MessageCode::vpnErrorDns},
        {"lookup failed", text("Lookup failed"), MessageCode::vpnErrorDns},
        {"backend exception", text("BackendException: boom"), MessageCode::vpnErrorBackend},
        {"backend exception spaced", text("backend exception"), MessageCode::vpnErrorBackend},
        {"foreground service", text("ForegroundServiceStartNotAllowedException"), MessageCode::vpnErrorServiceStart},
        {"service not allowed", text("Service start not allowed"), MessageCode::vpnErrorServiceStart},
        {"anything else", text("something odd"), MessageCode::vpnErrorGeneric},
        {"the request address is not searched", clientError(HttpErrorKind::cancel), MessageCode::vpnErrorGeneric},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(VpnErrorHandler::describe(c.error), tokenOf(c.expected));
    }
}

TEST(VpnErrorHandlerDescribe, RequestAddressDoesNotDecide) {
    RequestOptions request;
    // Host and path contain "timeout" and "permission", two words the text rules react to. A
    // cancelled request has no rule of its own, so the generic message proves that the address was
    // left out of the searched text.
    request.baseUrl = QStringLiteral("https://timeout.velmorvpn.example/permission");
    request.path = QStringLiteral("/api");
    const auto error = std::make_exception_ptr(HttpClientError(HttpErrorKind::cancel, request));
    EXPECT_EQ(VpnErrorHandler::describe(error), tokenOf(MessageCode::vpnErrorGeneric));
}

TEST(VpnErrorHandler, RefusalsSessionAndDeviceLimit) {
    // A refusal needs the error type, status 403 and the code together: the same code on a 401, or
    // as the text of an ordinary exception, is none.
    EXPECT_EQ(VpnErrorHandler::accountRefusal(answer(403, QStringLiteral("CLIENT_INACTIVE"))),
              AccountRefusal::accountInactive);
    EXPECT_EQ(VpnErrorHandler::accountRefusal(answer(401, QStringLiteral("CLIENT_INACTIVE"))), std::nullopt);
    EXPECT_EQ(VpnErrorHandler::accountRefusal(text("CLIENT_INACTIVE")), std::nullopt);

    // connectionStop covers the account refusal and adds the wrong clock, which it finds in the
    // inner error although the outer kind is unknown. A 500 gives no reason to stop.
    EXPECT_EQ(VpnErrorHandler::connectionStop(answer(403, QStringLiteral("CLIENT_INACTIVE"))),
              AccountRefusal::accountInactive);
    EXPECT_EQ(VpnErrorHandler::connectionStop(clientError(HttpErrorKind::unknown, std::nullopt, {}, kClockSkew())),
              AccountRefusal::deviceClockWrong);
    EXPECT_EQ(VpnErrorHandler::connectionStop(answer(500)), std::nullopt);

    // The code is what ends a session; a bare 401 does not.
    EXPECT_TRUE(VpnErrorHandler::isSessionEnded(answer(401, QStringLiteral("SESSION_ENDED"))));
    EXPECT_FALSE(VpnErrorHandler::isSessionEnded(answer(401)));

    // The limit is tied to status 409. Its message is the backend's own text with outer blanks
    // removed; when nothing but blanks was sent, or the error is of another type, the token of the
    // standard message is used.
    const auto limit = answer(409, QStringLiteral("DEVICE_LIMIT_EXCEEDED"), QStringLiteral("  You have 5 of 5.  "));
    EXPECT_TRUE(VpnErrorHandler::isDeviceLimitExceeded(limit));
    EXPECT_FALSE(VpnErrorHandler::isDeviceLimitExceeded(answer(403, QStringLiteral("DEVICE_LIMIT_EXCEEDED"))));
    EXPECT_EQ(VpnErrorHandler::deviceLimitMessage(limit), "You have 5 of 5.");
    EXPECT_EQ(VpnErrorHandler::deviceLimitMessage(answer(409, QStringLiteral("DEVICE_LIMIT_EXCEEDED"), "   ")),
              tokenOf(MessageCode::vpnErrorDeviceLimitExceeded));
    EXPECT_EQ(VpnErrorHandler::deviceLimitMessage(text("x")), tokenOf(MessageCode::vpnErrorDeviceLimitExceeded));

    // A non-text "error" means no code.
    EXPECT_EQ(VpnErrorHandler::provisioningErrorKey(
                  clientError(HttpErrorKind::badResponse, 409, QVariantMap{{QStringLiteral("error"), 7}})),
              std::nullopt);
    EXPECT_EQ(
        VpnErrorHandler::provisioningErrorKey(clientError(HttpErrorKind::badResponse, 409, QStringLiteral("text"))),
        std::nullopt);
    // Null is a legal argument here and means no code; it must not reach std::rethrow_exception,
    // which has no defined result for it.
    EXPECT_EQ(VpnErrorHandler::provisioningErrorKey(nullptr), std::nullopt);
}

TEST(VpnErrorHandler, ExpectedProvisioningFailures) {
    struct Case {
        const char *label;
        std::exception_ptr error;
        bool expected;
    };
    // A 401 is expected with or without a code, and SESSION_ENDED even on a 400. For the others
    // status and code have to fit: 404 with LOCATION_NOT_FOUND is expected and 404 with GONE is
    // not, and 409 accepts three known codes but not OTHER. A failure without an answer is not
    // expected, and neither is an ordinary exception, whatever its text says.
    const std::vector<Case> cases{
        {"401 inactive", answer(401, QStringLiteral("CLIENT_INACTIVE")), true},
        {"401 bare", answer(401), true},
        {"403 inactive", answer(403, QStringLiteral("CLIENT_INACTIVE")), true},
        {"session ended", answer(400, QStringLiteral("SESSION_ENDED")), true},
        {"404 location", answer(404, QStringLiteral("LOCATION_NOT_FOUND")), true},
        {"404 other", answer(404, QStringLiteral("GONE")), false},
        {"409 limit", answer(409, QStringLiteral("DEVICE_LIMIT_EXCEEDED")), true},
        {"409 busy", answer(409, QStringLiteral("PROVISIONING_BUSY")), true},
        {"409 key", answer(409, QStringLiteral("PUBLIC_KEY_IN_USE")), true},
        {"409 other", answer(409, QStringLiteral("OTHER")), false},
        {"500", answer(500), false},
        {"no answer", clientError(HttpErrorKind::connectionError), false},
        {"not an HTTP failure", text("CLIENT_INACTIVE 401"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(VpnErrorHandler::isExpectedProvisioningFailure(c.error), c.expected);
    }
}

TEST(VpnErrorHandler, TransientTransportFailures) {
    struct Case {
        const char *label;
        std::exception_ptr error;
        bool expected;
    };
    // Transient means that the transport failed, so a 503 is not: the server did answer. For a TLS
    // failure the Qt code is the same in both rows and the text decides, a reset by the peer
    // against an unknown authority. An ordinary exception saying "connection reset" stays out,
    // because the error type is needed.
    const std::vector<Case> cases{
        {"socket failure",
         std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::connection_reset))), true},
        {"connection error", clientError(HttpErrorKind::connectionError), true},
        {"connection time-out", clientError(HttpErrorKind::connectionTimeout), true},
        {"send time-out", clientError(HttpErrorKind::sendTimeout), true},
        {"receive time-out", clientError(HttpErrorKind::receiveTimeout), true},
        {"inner socket failure", clientError(HttpErrorKind::unknown, std::nullopt, {}, kRefused()), true},
        {"protocol failure",
         clientError(HttpErrorKind::unknown, std::nullopt, {},
                     replyError(QNetworkReply::ProtocolFailure, "Protocol error")),
         true},
        {"TLS reset by peer",
         clientError(
             HttpErrorKind::unknown, std::nullopt, {},
             replyError(QNetworkReply::SslHandshakeFailedError, "SSL handshake failed: Connection reset by peer")),
         true},
        {"TLS unknown CA",
         clientError(
             HttpErrorKind::unknown, std::nullopt, {},
             replyError(QNetworkReply::SslHandshakeFailedError, "SSL handshake failed: unknown certificate authority")),
         false},
        {"503", answer(503), false},
        {"bad certificate", clientError(HttpErrorKind::badCertificate), false},
        {"cancel", clientError(HttpErrorKind::cancel), false},
        {"plain text", text("connection reset"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(VpnErrorHandler::isTransientTransportFailure(c.error), c.expected);
    }
}

TEST(VpnConflictTest, ReadsThePluginsConflictReport) {
    const QVariantMap valid{{QStringLiteral("package"), QStringLiteral("com.other.vpn")},
                            {QStringLiteral("label"), QStringLiteral("Other VPN")}};
    // Lacks the label, so it is dropped from the list of apps below.
    const QVariantMap unlabeled{{QStringLiteral("package"), QStringLiteral("com.third")}};
    const auto conflictOf = [](QVariant details, const char *code = "err_vpn_conflict") {
        return VpnConflict::fromError(std::make_exception_ptr(
            runtime::PlatformError(QString::fromLatin1(code), QStringLiteral("conflict"), details)));
    };

    // Two apps go in and the unlabeled one falls out, which leaves one app, and a single app is
    // taken as the likely one. No reason is given, so it is read as always-on. The settings flag
    // comes as text to show that it is not converted.
    const auto conflict = conflictOf(QVariantMap{{QStringLiteral("otherVpnApps"), QVariantList{valid, unlabeled}},
                                                 {QStringLiteral("lockdown"), true},
                                                 {QStringLiteral("canOpenVpnSettings"), QStringLiteral("true")}});
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->reason, VpnConflictReason::alwaysOn);
    EXPECT_EQ(conflict->alwaysOnApp, std::nullopt);
    ASSERT_EQ(conflict->otherVpnApps.size(), 1);
    EXPECT_EQ(conflict->likelyApp(), (VpnApp{QStringLiteral("com.other.vpn"), QStringLiteral("Other VPN")}));
    EXPECT_TRUE(conflict->lockdown);
    EXPECT_FALSE(conflict->canOpenVpnSettings); // only exactly true counts

    // The admin reason overrides the rest: lockdown and the app list are present in the details,
    // yet the result has neither.
    const auto admin = conflictOf(QVariantMap{{QStringLiteral("reason"), QStringLiteral("admin")},
                                              {QStringLiteral("lockdown"), true},
                                              {QStringLiteral("otherVpnApps"), QVariantList{valid}}});
    ASSERT_TRUE(admin);
    EXPECT_EQ(*admin, (VpnConflict{VpnConflictReason::adminBlocked, std::nullopt, {}, false, false}));

    // A named always-on app is the likely one even with two entries listed. Without it two entries
    // leave the choice open, and none is given, even though both entries are the same app here.
    const auto twoApps = conflictOf(QVariantMap{{QStringLiteral("alwaysOnApp"), valid},
                                                {QStringLiteral("otherVpnApps"), QVariantList{valid, valid}}});
    ASSERT_TRUE(twoApps);
    EXPECT_EQ(twoApps->likelyApp(), twoApps->alwaysOnApp);
    EXPECT_EQ(conflictOf(QVariantMap{{QStringLiteral("otherVpnApps"), QVariantList{valid, valid}}})->likelyApp(),
              std::nullopt);

    // Three ways to be no conflict: another platform code, details that are not a map, and the
    // right words in an error of another type.
    EXPECT_EQ(conflictOf(QVariantMap{}, "vpn_permission_denied"), std::nullopt);
    EXPECT_EQ(conflictOf(QStringLiteral("details as text")), std::nullopt);
    EXPECT_EQ(VpnConflict::fromError(text("err_vpn_conflict")), std::nullopt);
    EXPECT_EQ(
        VpnApp::fromMap(QVariantMap{{QStringLiteral("package"), 1}, {QStringLiteral("label"), QStringLiteral("x")}}),
        std::nullopt);
}

class VpnDiagnosticsTest : public testing::VirtualTimeTest {};

TEST_F(VpnDiagnosticsTest, MilestonesGoToBreadcrumbs) {
    // The instance is shared by the whole process, but what it logs lands in the fixture's
    // reporter, so the count of exactly four below needs that reporter to start empty.
    auto &diagnostics = VpnDiagnostics::instance();
    diagnostics.logConnectionAttempt(QStringLiteral("7:de-frankfurt"), QStringLiteral("10.0.0.1:51820"));
    // 12999 microseconds are cut down to whole milliseconds, 12 and not 13, in the message and in
    // the data alike.
    diagnostics.logEndpointResolution(QStringLiteral("de.example"),
                                      {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")},
                                      std::chrono::microseconds(12999));
    diagnostics.logEndpointUnreachable(QStringLiteral("de.example"), QStringLiteral("no route"));
    diagnostics.logConnectionEstablished(QStringLiteral("7:de-frankfurt"), 1500ms);

    // Has to be fatal: the entries are read by index from here on.
    ASSERT_EQ(reporter.breadcrumbs.size(), 4u);
    const auto &attempt = reporter.breadcrumbs[0];
    EXPECT_EQ(attempt.category, "vpn.connection");
    EXPECT_EQ(attempt.message, QStringLiteral("Connection attempt → 7:de-frankfurt (10.0.0.1:51820)"));
    EXPECT_EQ(attempt.data.value("endpoint").toString(), "10.0.0.1:51820");

    const auto &resolved = reporter.breadcrumbs[1];
    EXPECT_EQ(resolved.category, "vpn.dns");
    EXPECT_EQ(resolved.message, QStringLiteral("DNS resolved de.example → [10.0.0.1, 10.0.0.2] in 12ms"));
    EXPECT_EQ(resolved.data.value("ips").toStringList(), (QStringList{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(resolved.data.value("duration_ms").toLongLong(), 12);

    const auto &unreachable = reporter.breadcrumbs[2];
    EXPECT_EQ(unreachable.category, "vpn.probe");
    EXPECT_EQ(unreachable.level, runtime::BreadcrumbLevel::warning);
    EXPECT_EQ(unreachable.message, QStringLiteral("Endpoint unreachable: de.example — no route"));

    EXPECT_EQ(reporter.breadcrumbs[3].message, QStringLiteral("Connected to 7:de-frankfurt in 1500ms"));
    EXPECT_EQ(reporter.breadcrumbs[3].data.value("elapsed_ms").toLongLong(), 1500);

    EXPECT_EQ(VpnDiagnostics::levelTitle(VpnDiagnostics::Level::debug), "VPN");
    EXPECT_EQ(VpnDiagnostics::levelTitle(VpnDiagnostics::Level::warning), "VPN-WARN");
    EXPECT_EQ(VpnDiagnostics::levelTitle(VpnDiagnostics::Level::error), "VPN-ERR");
    EXPECT_EQ(VpnDiagnostics::levelTitle(VpnDiagnostics::Level::critical), "VPN-CRIT");
}

} // namespace
} // namespace velmor
