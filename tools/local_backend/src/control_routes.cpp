// The control endpoint: plain HTTP for tests inside the lab, never on the API listener.

#include "backend_state.h"
#include "faults.h"
#include "http_helpers.h"
#include "routes.h"

#include "wireguard_engine/uapi.h"

#include <algorithm>
#include <variant>

namespace velmor::local_backend {

namespace {

// A fault from its JSON form; an error text when the form is wrong.
std::variant<Fault, QString> faultFrom(const QJsonObject &body) {
    // Fields are checked in turn and the first wrong one decides the error text, so a half-filled
    // fault never leaves this function.
    Fault fault;
    const auto path = body.value(QStringLiteral("path"));
    // Faults::take() compares the path as a plain prefix, so "/" alone hits every request path
    // that starts with a slash. A missing member and an empty text are both refused here.
    if (!path.isString() || !path.toString().startsWith(QLatin1Char('/'))) {
        return QStringLiteral("\"path\" must be a text starting with \"/\"");
    }
    fault.pathPrefix = toUtf8(path.toString());

    // Whole numbers only: a fractional status or count is a mistake in the test.
    auto wholeNumber = [&body](const char *key, qint64 low, qint64 high) -> std::optional<std::optional<qint64>> {
        // The two optional layers mean different things: no outer value is a wrong member, while
        // an outer value holding nothing is an absent or null member. Callers must test the outer
        // layer first.
        const auto value = body.value(QLatin1String(key));
        if (value.isUndefined() || value.isNull()) {
            return std::optional<qint64>();
        }
        const double number = value.toDouble(-1);
        // The round trip through qint64 catches fractions: 2.5 becomes 2, and 2.0 differs from
        // 2.5. A number sent as text, such as "503", fails isDouble() and is refused rather than
        // converted.
        if (!value.isDouble() || number != static_cast<double>(static_cast<qint64>(number)) || number < low ||
            number > high) {
            return std::nullopt;
        }
        return std::optional<qint64>(static_cast<qint64>(number));
    };

    const auto status = wholeNumber("status", 100, 599);
    if (!status) {
        return QStringLiteral("\"status\" must be a whole number from 100 to 599");
    }
    // An absent status stays unset instead of becoming 200, because Faults::install() treats a
    // fault with neither status nor body as a delay only and lets the route run.
    if (*status) {
        fault.status = static_cast<int>(**status);
    }
    const auto delay = wholeNumber("delayMs", 0, Faults::maxDelay.count());
    if (!delay) {
        return QStringLiteral("\"delayMs\" must be a whole number from 0 to %1").arg(Faults::maxDelay.count());
    }
    // An absent delay and an explicit 0 end up the same, so neither counts as an effect in the
    // last check below.
    fault.delay = std::chrono::milliseconds(delay->value_or(0));
    // The lower bound is 1 because take() counts down after a match: 1 means one use. An absent
    // count leaves the fault active until it is cleared.
    const auto times = wholeNumber("times", 1, 1'000'000);
    if (!times) {
        return QStringLiteral("\"times\" must be a whole number of at least 1");
    }
    if (*times) {
        fault.times = static_cast<int>(**times);
    }
    const auto text = body.value(QStringLiteral("body"));
    // An empty text still sets the body. {"path": "/v1", "body": ""} is therefore a valid fault
    // that answers 200 with no content.
    if (!text.isUndefined() && !text.isNull()) {
        if (!text.isString()) {
            return QStringLiteral("\"body\" must be a text");
        }
        fault.body = toUtf8(text.toString());
    }
    const auto refuse = body.value(QStringLiteral("refuse"));
    // The type is checked before toBool(), which would otherwise turn a text such as "true" into
    // false without a word.
    if (!refuse.isUndefined() && !refuse.isNull() && !refuse.isBool()) {
        return QStringLiteral("\"refuse\" must be true or false");
    }
    fault.refuse = refuse.toBool(false);
    // The handler drops the connection before it looks at status or body, so they would be ignored
    // in silence. A delay may be combined with "refuse", since it is waited out first.
    if (fault.refuse && (fault.status || fault.body)) {
        return QStringLiteral("a refused request has no status or body");
    }
    // A fault without an effect would still match requests, use up its count and hide later faults
    // for the same paths. {"path": "/v1", "times": 3} is refused for this reason.
    if (!fault.refuse && !fault.status && !fault.body && fault.delay.count() == 0) {
        return QStringLiteral("a fault needs a status, a body, a delay or \"refuse\"");
    }
    return fault;
}

QString peerAddress(const Device &device) {
    if (device.tunnelAddress.empty()) {
        return {};
    }
    const auto address = fromUtf8(device.tunnelAddress);
    return address.contains(QLatin1Char('/')) ? address : address + QStringLiteral("/32");
}

} // namespace

// The handlers keep references to `state` and `faults`, so both must outlive the server.
void registerControlRoutes(httplib::Server &server, BackendState &state, Faults &faults) {
    server.Get("/control/health", [](const httplib::Request &, httplib::Response &res) {
        replyJson(res, 200, QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")}});
    });

    server.Get("/control/email-codes", [&state](const httplib::Request &req, httplib::Response &res) {
        // httplib gives an empty text for a missing parameter, so "?email=" and no parameter at
        // all both get the 400.
        const auto email = req.get_param_value("email");
        if (email.empty()) {
            replyError(res, 400, QStringLiteral("The query needs an email."));
            return;
        }
        const auto code = state.emailCode(email);
        if (!code) {
            replyError(res, 404, QStringLiteral("No code is pending for this address."));
            return;
        }
        replyJson(res, 200, QJsonObject{{QStringLiteral("code"), fromUtf8(*code)}});
    });

    server.Post("/control/faults", [&faults](const httplib::Request &req, httplib::Response &res) {
        const auto body = readJsonObject(req, res);
        // readJsonObject() has already written the 400, so the handler must only return.
        if (!body) {
            return;
        }
        // Not const, so that the fault can be moved out of the variant once the error case is
        // ruled out.
        auto fault = faultFrom(*body);
        if (const auto *error = std::get_if<QString>(&fault)) {
            replyError(res, 400, *error);
            return;
        }
        faults.add(std::get<Fault>(std::move(fault)));
        replyJson(res, 200, QJsonObject{{QStringLiteral("result"), QStringLiteral("success")}});
    });

    server.Delete("/control/faults", [&faults](const httplib::Request &, httplib::Response &res) {
        // clear() counts and empties the list under one lock, so the number is exact even while
        // other requests add faults. The cast picks one QJsonValue constructor; std::size_t has
        // none of its own.
        replyJson(res, 200, QJsonObject{{QStringLiteral("cleared"), static_cast<qint64>(faults.clear())}});
    });

    server.Get("/control/peers", [&state](const httplib::Request &, httplib::Response &res) {
        QJsonArray peers;
        for (const auto &device : state.allDevices()) {
            // A device without a key cannot be a WireGuard peer, so it is left out.
            if (device.publicKey.empty()) {
                continue;
            }
            // When the account is not found, the email comes from a default Account, so one such
            // device does not fail the whole list.
            peers.append(QJsonObject{
                {QStringLiteral("publicKey"), fromUtf8(device.publicKey)},
                {QStringLiteral("allowedIPs"), peerAddress(device)},
                {QStringLiteral("peerId"), static_cast<qint64>(device.id)},
                {QStringLiteral("deviceUuid"), fromUtf8(device.uuid)},
                {QStringLiteral("deviceName"), fromUtf8(device.name)},
                {QStringLiteral("email"), fromUtf8(state.account(device.account).value_or(Account{}).email)},
                {QStringLiteral("location"), fromUtf8(device.locationSlug)},
            });
        }
        replyJson(res, 200, QJsonObject{{QStringLiteral("peers"), peers}});
    });

    // A location moves to a WireGuard server the test runs itself (it also puts the location's
    // peers there): later provisioning for it answers with that server's endpoint and key.
    server.Put("/control/location-server", [&state](const httplib::Request &req, httplib::Response &res) {
        const auto body = readJsonObject(req, res);
        if (!body) {
            return;
        }
        // A missing or non-text member reads as an empty text here and is left to the checks
        // below.
        const std::string location = toUtf8(body->value(QStringLiteral("location")).toString());
        const QString endpoint = body->value(QStringLiteral("endpoint")).toString();
        const QString publicKey = body->value(QStringLiteral("publicKey")).toString();
        const auto &locations = state.locations();
        // The name must match a seed exactly, including case. All three values are checked before
        // the state is touched, so a refused request changes nothing.
        if (std::none_of(locations.begin(), locations.end(),
                         [&location](const LocationSeed &seed) { return seed.locName == location; })) {
            replyError(res, 404, QStringLiteral("\"location\" must be the locName of a seed location."));
            return;
        }
        if (!wireguard::isValidEndpoint(endpoint)) {
            replyError(res, 400, QStringLiteral("\"endpoint\" must be ADDR:PORT with a numeric address."));
            return;
        }
        if (!wireguard::isValidBase64Key(publicKey)) {
            replyError(res, 400, QStringLiteral("\"publicKey\" must be a base64 WireGuard key."));
            return;
        }
        state.setLocationServer(location, LocationServer{toUtf8(endpoint), toUtf8(publicKey)});
        replyJson(res, 200, QJsonObject{{QStringLiteral("result"), QStringLiteral("success")}});
    });

    // The most devices an account may hold, for every account: {"limit": N}. Devices already
    // stored stay; only new ones beyond it are refused.
    server.Put("/control/device-limit", [&state](const httplib::Request &req, httplib::Response &res) {
        const auto body = readJsonObject(req, res);
        if (!body) {
            return;
        }
        const auto value = body->value(QStringLiteral("limit"));
        const double limit = value.toDouble(-1);
        // Unlike a fault's numbers, the limit is required: an absent or null value fails
        // isDouble(). 2.5 is cut to 2 by the cast, no longer compares equal and is refused too.
        if (!value.isDouble() || limit != static_cast<double>(static_cast<int>(limit)) || limit < 1 ||
            limit > BackendState::maxDeviceLimit) {
            replyError(
                res, 400,
                QStringLiteral("\"limit\" must be a whole number from 1 to %1").arg(BackendState::maxDeviceLimit));
            return;
        }
        state.setDeviceLimit(static_cast<int>(limit));
        replyJson(res, 200, QJsonObject{{QStringLiteral("limit"), state.deviceLimit()}});
    });

    // Decides a pending device code as the account of "email", as a social provider's sign-in in
    // the browser would: the lab has no provider. Body: {"email", "user_code", "action"}.
    server.Post("/control/device-approvals", [&state](const httplib::Request &req, httplib::Response &res) {
        const auto body = readJsonObject(req, res);
        if (!body) {
            return;
        }
        const auto account = state.accountByEmail(toUtf8(textField(*body, "email")));
        // An unknown account and one that is not active get the same answer.
        if (!account || account->status != "Active") {
            replyError(res, 404, QStringLiteral("\"email\" must be the address of an active account."));
            return;
        }
        // The request is passed on whole, and "user_code" and "action" are read from its body
        // again there. From here on errors are problem details, not the {"message"} form used
        // above.
        answerDeviceDecision(state, account->id, req, res);
    });

    server.Post("/control/expire-tokens", [&state](const httplib::Request &req, httplib::Response &res) {
        bool refreshTokensToo = false;
        // The body is optional: without one, "refresh" counts as false. A body that is sent must
        // be a JSON object, but a "refresh" that is not a boolean also counts as false.
        if (!req.body.empty()) {
            const auto body = readJsonObject(req, res);
            if (!body) {
                return;
            }
            refreshTokensToo = body->value(QStringLiteral("refresh")).toBool(false);
        }
        replyJson(res, 200,
                  QJsonObject{{QStringLiteral("sessions"), static_cast<qint64>(state.expireTokens(refreshTokensToo))}});
    });
}

} // namespace velmor::local_backend
