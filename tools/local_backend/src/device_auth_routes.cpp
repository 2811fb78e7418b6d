// Device authorization (RFC 8628): a client that is not signed in gets a device code and a
// short user code, polls the token endpoint, and a signed-in account approves or denies the user
// code. The token that comes out is a session of the approving account.

#include "backend_state.h"
#include "http_helpers.h"
#include "routes.h"

#include <algorithm>
#include <stdexcept>
#include <variant>

#ifndef VELMOR_DEVICE_CLIENT_ID
#error "VELMOR_DEVICE_CLIENT_ID must name the desktop client id"
#endif
#ifndef VELMOR_SITE_HOSTS
#error "VELMOR_SITE_HOSTS must list the site's hosts"
#endif

namespace velmor::local_backend {

namespace {

// The grant type that RFC 8628 defines; deviceToken() accepts no other.
const QString kDeviceCodeGrant = QStringLiteral("urn:ietf:params:oauth:grant-type:device_code");
constexpr qsizetype kDeviceNameLimit = 64; // UTF-16 code units, as the client cuts it
// Used both for the route and for the link given to clients, so the two cannot drift apart.
constexpr const char *kVerificationPath = "/device";

// The OAuth error body; every refusal of the code and token endpoints is a 400.
void replyOAuthError(httplib::Response &res, const char *code, const QString &description) {
    replyJson(res, 400,
              QJsonObject{{QStringLiteral("error"), QLatin1String(code)},
                          {QStringLiteral("error_description"), description}});
    // A cached "authorization_pending" could be served to a later poll and hide the approval.
    res.set_header("Cache-Control", "no-store");
}

void replyOAuth(httplib::Response &res, const QJsonObject &body) {
    replyJson(res, 200, body);
    // These answers carry device codes and access tokens, which must not stay in a cache.
    res.set_header("Cache-Control", "no-store");
}

// Used in place of readJsonObject() because OAuth clients look for "error" and
// "error_description", not "message". When it returns none, the answer is already written.
std::optional<QJsonObject> oauthBody(const httplib::Request &req, httplib::Response &res) {
    const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(req.body));
    // fromJson() gives a null document for malformed text, so this one test covers both bad JSON
    // and JSON that is not an object.
    if (!document.isObject()) {
        replyOAuthError(res, "invalid_request", QStringLiteral("The request body must be a JSON object."));
        return std::nullopt;
    }
    return document.object();
}

bool clientAccepted(const DeviceAuthOptions &options, const QJsonObject &body, httplib::Response &res) {
    const auto clientId = body.value(QStringLiteral("client_id"));
    // An empty configured id refuses every client, so a request with an empty client_id cannot
    // match it.
    if (options.clientId.empty() || !clientId.isString() || toUtf8(clientId.toString()) != options.clientId) {
        replyOAuthError(res, "invalid_client", QStringLiteral("Unknown client."));
        return false;
    }
    return true;
}

// The request's host without its port, in lower case; empty when there is none.
std::string requestHost(const httplib::Request &req) {
    // buildDeviceAuthOptions() trims and lowers the site hosts in the same way; without this
    // "Example.com" would not match "example.com".
    auto host = QString::fromStdString(req.get_header_value("Host")).trimmed().toLower();
    if (host.startsWith(QLatin1Char('['))) {
        // Keeps an IPv6 address with its brackets: in "[::1]:8443" the closing bracket is at index
        // 4, so the first 5 characters, "[::1]", remain. Without a closing bracket indexOf() gives
        // -1, the length is 0 and the result is empty.
        return toUtf8(host.left(host.indexOf(QLatin1Char(']')) + 1));
    }
    // "localhost:8443" gives "localhost"; a host without a colon comes back whole.
    return toUtf8(host.section(QLatin1Char(':'), 0, 0));
}

// The verification page names one of our own hosts only: the one the client reached when it is
// one of them, else the first. The Host header never reaches the answer otherwise.
QString verificationUri(const DeviceAuthOptions &options, const httplib::Request &req) {
    const auto asked = requestHost(req);
    const auto &hosts = options.siteHosts;
    // front() needs at least one host, which registerDeviceAuthRoutes() makes sure of before any
    // request can get here.
    const auto host = std::find(hosts.begin(), hosts.end(), asked) != hosts.end() ? asked : hosts.front();
    return QStringLiteral("https://%1%2").arg(fromUtf8(host), QLatin1String(kVerificationPath));
}

// The device name a client asks to be shown as: none, or an error text when it cannot be used.
std::variant<QString, const char *> deviceNameOf(const QJsonObject &body) {
    const auto value = body.value(QStringLiteral("device_name"));
    // Absent and null both mean no name. A name made only of blanks ends up empty as well, after
    // the trimming below.
    if (value.isUndefined() || value.isNull()) {
        return QString();
    }
    if (!value.isString()) {
        return "device_name must be a text";
    }
    const auto name = value.toString().trimmed();
    // size() counts UTF-16 units, and a character outside the basic plane takes two: 32 such emoji
    // are exactly 64 and pass, 33 are 66 and are refused. Blanks at the ends are already gone and
    // do not count.
    if (name.size() > kDeviceNameLimit) {
        return "device_name is longer than 64 characters";
    }
    // The approving screen shows it: no control characters, and no format characters (bidi
    // overrides and isolates, joiners, tags), which can make a name read as another.
    if (std::any_of(name.begin(), name.end(), [](QChar c) { return c.category() == QChar::Other_Control; })) {
        return "device_name has control characters";
    }
    // Format characters such as the tags lie outside the basic plane, where a single QChar sees
    // only half of a surrogate pair and reports the wrong category. Control characters all fit in
    // one unit, so the check above can do without this conversion.
    const auto points = name.toUcs4();
    if (std::any_of(points.begin(), points.end(),
                    [](char32_t c) { return QChar::category(c) == QChar::Other_Format; })) {
        return "device_name has format characters";
    }
    return name;
}

void deviceCode(BackendState &state, const DeviceAuthOptions &options, const httplib::Request &req,
                httplib::Response &res) {
    const auto body = oauthBody(req, res);
    // The order matters: clientAccepted() needs the parsed body. Whichever of the two fails has
    // written its own answer.
    if (!body || !clientAccepted(options, *body, res)) {
        return;
    }
    const auto scope = body->value(QStringLiteral("scope"));
    // The scope may be left out, but an explicit null is not the text "client" and is refused, as
    // is a list such as "client email".
    if (!scope.isUndefined() && scope != QJsonValue(QStringLiteral("client"))) {
        replyOAuthError(res, "invalid_scope", QStringLiteral("The only scope is \"client\"."));
        return;
    }
    const auto name = deviceNameOf(*body);
    // The name is settled before startDeviceAuthorization(), so a refused request leaves no
    // pending code behind.
    if (const auto *error = std::get_if<const char *>(&name)) {
        replyOAuthError(res, "invalid_request", QLatin1String(*error));
        return;
    }
    const auto grant = state.startDeviceAuthorization(toUtf8(std::get<QString>(name)));
    const auto page = verificationUri(options, req);
    // The complete link carries the user code in the query parameter that verificationPage()
    // reads, so the page can show it. The polling interval comes from the grant itself, while the
    // lifetime is the same constant for every code.
    replyOAuth(res, QJsonObject{
                        {QStringLiteral("device_code"), fromUtf8(grant.deviceCode)},
                        {QStringLiteral("user_code"), fromUtf8(grant.userCode)},
                        {QStringLiteral("verification_uri"), page},
                        {QStringLiteral("verification_uri_complete"),
                         page + QStringLiteral("?user_code=") + fromUtf8(grant.userCode)},
                        {QStringLiteral("expires_in"), static_cast<qint64>(BackendState::deviceCodeLifetime.count())},
                        {QStringLiteral("interval"), static_cast<qint64>(grant.interval.count())},
                    });
}

// Answers one poll. Everything wrong with the request itself is refused before the state is asked,
// so such a request never reaches pollDeviceAuthorization().
void deviceToken(BackendState &state, const DeviceAuthOptions &options, const httplib::Request &req,
                 httplib::Response &res) {
    const auto body = oauthBody(req, res);
    if (!body || !clientAccepted(options, *body, res)) {
        return;
    }
    // Compared as JSON values, so a missing or non-text grant type also ends up as
    // "unsupported_grant_type".
    if (body->value(QStringLiteral("grant_type")) != QJsonValue(kDeviceCodeGrant)) {
        replyOAuthError(res, "unsupported_grant_type", QStringLiteral("Only the device code grant is served here."));
        return;
    }
    const auto code = body->value(QStringLiteral("device_code")).toString();
    if (code.isEmpty()) {
        replyOAuthError(res, "invalid_request", QStringLiteral("device_code is required."));
        return;
    }
    using Outcome = BackendState::DevicePollOutcome;
    const auto result = state.pollDeviceAuthorization(toUtf8(code));
    switch (result.outcome) {
    // The session is read in this case only; the other outcomes must not be taken to have one. The
    // answer has no refresh token, so a client gets just the access token and its lifetime.
    case Outcome::issued:
        replyOAuth(res, QJsonObject{
                            {QStringLiteral("access_token"), fromUtf8(result.session->accessToken)},
                            {QStringLiteral("token_type"), QStringLiteral("Bearer")},
                            {QStringLiteral("expires_in"), static_cast<qint64>(state.tokenTtl().count())},
                        });
        return;
    // This outcome and slowDown tell the client to keep polling; the ones after them end the
    // attempt.
    case Outcome::pending:
        replyOAuthError(res, "authorization_pending", QStringLiteral("The code has not been approved yet."));
        return;
    case Outcome::slowDown:
        replyOAuthError(res, "slow_down", QStringLiteral("Polling too often; wait five seconds longer."));
        return;
    case Outcome::denied:
        replyOAuthError(res, "access_denied", QStringLiteral("The sign-in was denied."));
        return;
    case Outcome::expired:
        replyOAuthError(res, "expired_token", QStringLiteral("The code has expired."));
        return;
    // Leaves the switch for the shared answer below. There is no default case, so a compiler that
    // warns about unhandled enumerators can point out a new outcome.
    case Outcome::invalidGrant:
        break;
    }
    replyOAuthError(res, "invalid_grant", QStringLiteral("Unknown or used device code."));
}

void deviceApproval(BackendState &state, const httplib::Request &req, httplib::Response &res) {
    // The approver comes from the access token and never from the body, so a request cannot decide
    // in another account's name.
    const auto approver = state.accountForBearer(authorizationOf(req));
    if (!approver) {
        replyProblem(res, 401, QStringLiteral("Unauthorized"), QStringLiteral("A valid access token is required."));
        return;
    }
    answerDeviceDecision(state, *approver, req, res);
}

// The page the client opens in a browser. Signing in with a provider needs the provider, which
// the lab does not have; the page points at approving from a signed-in app instead. Nothing of
// the request is echoed but the canonical code and a known provider's name.
void verificationPage(const httplib::Request &req, httplib::Response &res) {
    // The code is not looked up in the state: an unknown or expired one is still shown if its form
    // is right. One in the wrong form just leaves out the line, and the page is a 200 either way.
    const auto code = canonicalUserCode(req.get_param_value("user_code"));
    const auto provider = req.get_param_value("provider");
    // The match is exact, so "Google" with a capital letter counts as unknown and adds no line.
    const std::string providerName = provider == "google" ? "Google" : provider == "apple" ? "Apple" : "";
    std::string html =
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Approve a device - VelmorVPN</title>"
        "</head><body><h1>Approve a device</h1>\n";
    if (code) {
        html += "<p>Code: <strong>" + *code + "</strong></p>\n";
    }
    if (!providerName.empty()) {
        html += "<p>Sign-in with " + providerName + " is not available on this server.</p>\n";
    }
    html += "<p>Open VelmorVPN on a device that is signed in, choose Settings &gt; Add a device and enter the "
            "code.</p>\n</body></html>\n";
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(html, "text/html; charset=utf-8");
}

} // namespace

DeviceAuthOptions buildDeviceAuthOptions() {
    DeviceAuthOptions options;
    options.clientId = VELMOR_DEVICE_CLIENT_ID;
    // "a.example,,B.example" gives "a.example" and "b.example". The order is kept, and the first
    // host is the fallback in verificationUri(). An entry with a port would never match, as
    // requestHost() cuts the port off.
    const auto hosts = QString::fromUtf8(VELMOR_SITE_HOSTS).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const auto &host : hosts) {
        options.siteHosts.push_back(toUtf8(host.trimmed().toLower()));
    }
    return options;
}

// Shared by the signed-in route and the control endpoint, which differ only in how they find the
// approver. The caller must have settled who that is; nothing here checks it again.
void answerDeviceDecision(BackendState &state, std::int64_t approver, const httplib::Request &req,
                          httplib::Response &res) {
    const auto body = QJsonDocument::fromJson(QByteArray::fromStdString(req.body));
    if (!body.isObject()) {
        replyProblem(res, 400, QStringLiteral("Bad Request"), QStringLiteral("The request body must be a JSON object."),
                     QStringLiteral("invalid_request"));
        return;
    }
    const auto action = body.object().value(QStringLiteral("action")).toString();
    const auto code = canonicalUserCode(toUtf8(body.object().value(QStringLiteral("user_code")).toString()));
    // The action has no default: a missing, misspelt or capitalised one is refused, so nothing is
    // approved or denied by accident. When the code is wrong too, the action's error is the one
    // reported.
    if (action != QLatin1String("approve") && action != QLatin1String("deny")) {
        replyProblem(res, 400, QStringLiteral("Bad Request"), QStringLiteral("action must be approve or deny."),
                     QStringLiteral("invalid_request"));
        return;
    }
    if (!code) {
        replyProblem(res, 400, QStringLiteral("Bad Request"),
                     QStringLiteral("user_code must be eight letters such as BCDF-GHJK."),
                     QStringLiteral("invalid_request"));
        return;
    }
    // After the checks above, whatever is not "approve" can only be "deny".
    const bool approve = action == QLatin1String("approve");
    using Outcome = BackendState::DeviceDecisionOutcome;
    const auto result = state.decideDeviceAuthorization(approver, *code, approve);
    switch (result.outcome) {
    case Outcome::decided: {
        QJsonObject answer{{QStringLiteral("result"), approve ? QStringLiteral("approved") : QStringLiteral("denied")}};
        // A client that gave no name leaves this empty, and the member is then omitted rather than
        // sent as an empty text.
        if (!result.deviceName.empty()) {
            answer.insert(QStringLiteral("device_name"), fromUtf8(result.deviceName));
        }
        replyJson(res, 200, answer);
        return;
    }
    // Unknown and expired codes share the 404; a client tells them apart by "error".
    case Outcome::unknownCode:
        replyProblem(res, 404, QStringLiteral("Not Found"), QStringLiteral("No such code, or it was already used."),
                     QStringLiteral("invalid_grant"));
        return;
    case Outcome::expired:
        replyProblem(res, 404, QStringLiteral("Not Found"), QStringLiteral("The code has expired."),
                     QStringLiteral("expired_token"));
        return;
    case Outcome::alreadyDenied:
        replyProblem(res, 409, QStringLiteral("Conflict"), QStringLiteral("This sign-in was already denied."),
                     QStringLiteral("access_denied"));
        return;
    // "invalid_grant" also stands for an unknown code, so here the 409 status is what sets the two
    // apart.
    case Outcome::alreadyApproved:
        replyProblem(res, 409, QStringLiteral("Conflict"), QStringLiteral("This code was already approved."),
                     QStringLiteral("invalid_grant"));
        return;
    case Outcome::tooManyAttempts:
        // The wait in "Retry-After" and in "retry_after", as every limit of this backend.
        res.set_header("Retry-After", std::to_string(result.retryAfter.count()));
        replyProblem(res, 429, QStringLiteral("Too Many Requests"),
                     QStringLiteral("Too many unknown codes; try again later."), QStringLiteral("slow_down"),
                     QJsonObject{{QStringLiteral("retry_after"), static_cast<qint64>(result.retryAfter.count())}});
        return;
    }
}

void registerDeviceAuthRoutes(httplib::Server &server, BackendState &state, const DeviceAuthOptions &options) {
    // Stops the start-up early; otherwise the first code request would call front() on an empty
    // list.
    if (options.siteHosts.empty()) {
        throw std::invalid_argument("device authorization needs at least one site host");
    }
    // The options are copied into the handlers, so the caller's object may go away after this
    // call. `state` is held by reference and must outlive the server.
    server.Post(apiPath("/oauth/device/code"), [&state, options](const httplib::Request &req, httplib::Response &res) {
        deviceCode(state, options, req, res);
    });
    server.Post(apiPath("/oauth/device/token"), [&state, options](const httplib::Request &req, httplib::Response &res) {
        deviceToken(state, options, req, res);
    });
    server.Post(apiPath("/v1/device-approvals"),
                [&state](const httplib::Request &req, httplib::Response &res) { deviceApproval(state, req, res); });
    // Registered without apiPath(), because the links from verificationUri() put this path
    // directly after the host.
    server.Get(kVerificationPath, verificationPage);
}

} // namespace velmor::local_backend
