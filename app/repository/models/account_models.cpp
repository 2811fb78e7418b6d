/*
 * Converts account and sign-in answers between JSON objects and typed models. Reading goes through
 * one text helper that takes a missing key and null as absent and throws on other types, so a
 * model is either read whole or not at all. Writing turns absent texts into explicit nulls, which
 * the same helper reads back as absent. The e-mail start answer is the exception to plain field
 * copying: its status text decides which alternative is built.
 */
#include "repository/models/account_models.h"

#include "util/json_errors.h"
#include "util/json_text.h"

#include <QJsonArray>
#include <QJsonValue>

namespace velmor {

namespace {

[[noreturn]] void throwTypeError(const char *model, const QString &key, const QString &expected,
                                 const QJsonValue &value) {
    // All four values are filled in by one arg() call, so a percent sign inside a key is not taken
    // for another placeholder. A number under "email" in a user starts the message with
    // "User.email: expected a string".
    throw JsonTypeError(
        QStringLiteral("%1.%2: expected %3, got %4").arg(QLatin1String(model), key, expected, jsonTypeName(value)));
}

// Missing and null both mean absent; anything but a string is refused rather than converted.
std::optional<QString> readText(const QJsonObject &json, const char *model, const QString &key) {
    const QJsonValue value = json.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    // An empty string passes and stays distinct from an absent one; the number 5 is refused, not
    // turned into "5".
    if (!value.isString())
        throwTypeError(model, key, QStringLiteral("a string"), value);
    return value.toString();
}

// Null rather than a left-out key, so the written object has the same keys whichever texts are
// set.
QJsonValue textValue(const std::optional<QString> &text) {
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

// How an unknown status shows in the error: texts as they are, absent as "null", other values
// as their JSON text.
QString statusForMessage(const QJsonValue &value) {
    if (value.isUndefined() || value.isNull())
        return QStringLiteral("null");
    if (value.isString())
        return value.toString();
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // Seventeen significant digits are enough to identify any double: 3 shows as "3", 0.1 as
    // "0.10000000000000001".
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 17);
    // Only arrays and objects are left at this point.
    return value.isArray() ? compactJsonText(value.toArray()) : compactJsonText(value.toObject());
}

// Reading and writing share these constants, so a key cannot differ between the two directions.
const QString kAccessToken = QStringLiteral("access_token");
const QString kTokenType = QStringLiteral("token_type");
const QString kExpiresAt = QStringLiteral("expires_at");
const QString kUser = QStringLiteral("user");
const QString kAuthProvenance = QStringLiteral("auth_provenance");
const QString kRefreshToken = QStringLiteral("refresh_token");
const QString kFirstname = QStringLiteral("firstname");
const QString kLastname = QStringLiteral("lastname");
const QString kEmail = QStringLiteral("email");
const QString kResult = QStringLiteral("result");
const QString kStatus = QStringLiteral("status");

} // namespace

// These texts are written to JSON and compared again in SignInResponse::fromJson(), so a change
// here has to be made there too. Password leaves the switch for the final return, which also
// covers a value outside the enumerators.
QString authProvenanceName(AuthProvenance provenance) {
    switch (provenance) {
    case AuthProvenance::social:
        return QStringLiteral("social");
    case AuthProvenance::deviceFlow:
        return QStringLiteral("deviceFlow");
    case AuthProvenance::password:
        break;
    }
    return QStringLiteral("password");
}

QString authProvenanceText(AuthProvenance provenance) {
    // For example "AuthProvenance.social"; the JSON uses the short name without the prefix.
    return QStringLiteral("AuthProvenance.") + authProvenanceName(provenance);
}

// An empty object is accepted and gives a user with all three texts absent.
User User::fromJson(const QJsonObject &json) {
    User user;
    user.firstname = readText(json, "User", kFirstname);
    user.lastname = readText(json, "User", kLastname);
    user.email = readText(json, "User", kEmail);
    return user;
}

QJsonObject User::toJson() const {
    QJsonObject json;
    json.insert(kFirstname, textValue(firstname));
    json.insert(kLastname, textValue(lastname));
    json.insert(kEmail, textValue(email));
    return json;
}

SignInResponse SignInResponse::fromJson(const QJsonObject &json) {
    constexpr const char *model = "SignInResponse";
    SignInResponse response;
    response.accessToken = readText(json, model, kAccessToken);
    response.tokenType = readText(json, model, kTokenType);
    response.expiresAt = readText(json, model, kExpiresAt);

    const QJsonValue user = json.value(kUser);
    // An absent user is allowed, but one of another type throws. An empty object still counts as a
    // user, so response.user is then set.
    if (!user.isUndefined() && !user.isNull()) {
        if (!user.isObject())
            throwTypeError(model, kUser, QStringLiteral("an object"), user);
        response.user = User::fromJson(user.toObject());
    }

    // Only the exact texts pick a provenance; anything else is treated as a password session,
    // the one kind that gets renewed with a refresh token.
    const QJsonValue provenance = json.value(kAuthProvenance);
    // More lenient than the text fields: a number here, or "Social" with a capital, raises no
    // error and leaves the member at its default.
    if (provenance.isString()) {
        const QString name = provenance.toString();
        if (name == QLatin1String("social"))
            response.authProvenance = AuthProvenance::social;
        else if (name == QLatin1String("deviceFlow"))
            response.authProvenance = AuthProvenance::deviceFlow;
    }

    // Since toJson() does not write this, a response read back from that output has no refresh
    // token until the caller supplies it.
    response.refreshToken = readText(json, model, kRefreshToken);
    return response;
}

QJsonObject SignInResponse::toJson() const {
    // The refresh token stays out: the stored sign-in keeps it in its own secure item.
    QJsonObject json;
    json.insert(kAccessToken, textValue(accessToken));
    json.insert(kTokenType, textValue(tokenType));
    json.insert(kExpiresAt, textValue(expiresAt));
    json.insert(kAuthProvenance, authProvenanceName(authProvenance));
    // Unlike the texts, an absent user leaves its key out altogether; fromJson() reads both forms
    // as absent.
    if (user)
        json.insert(kUser, user->toJson());
    return json;
}

// The position in this list is the index into `fields`: "email" is sixth, so its text is in
// fields[5]. Reordering changes which element code that indexes `fields` directly will get. Too
// many entries fail to compile, but too few would leave empty keys at the end, so kFieldCount has
// to change with the list.
const std::array<QString, ClientDetailsResponse::kFieldCount> &ClientDetailsResponse::keys() {
    // Literal backend keys; "telephoneNumber" really is camel-case.
    static const std::array<QString, kFieldCount> list = {
        QStringLiteral("result"),
        QStringLiteral("firstname"),
        QStringLiteral("lastname"),
        QStringLiteral("fullname"),
        QStringLiteral("companyname"),
        QStringLiteral("email"),
        QStringLiteral("address1"),
        QStringLiteral("address2"),
        QStringLiteral("city"),
        QStringLiteral("fullstate"),
        QStringLiteral("state"),
        QStringLiteral("postcode"),
        QStringLiteral("countrycode"),
        QStringLiteral("country"),
        QStringLiteral("phonenumber"),
        QStringLiteral("tax_id"),
        QStringLiteral("statecode"),
        QStringLiteral("countryname"),
        QStringLiteral("phonenumberformatted"),
        QStringLiteral("telephoneNumber"),
        QStringLiteral("notes"),
        QStringLiteral("defaultgateway"),
        QStringLiteral("status"),
        QStringLiteral("credit"),
        QStringLiteral("language"),
        QStringLiteral("lastlogin"),
        QStringLiteral("currency_code"),
    };
    return list;
}

// Gives nullopt both for a key not in the list and for a listed one whose text is absent, so
// callers cannot tell these apart. Letter case counts: "telephonenumber" is not found.
std::optional<QString> ClientDetailsResponse::value(const QString &key) const {
    const auto &list = keys();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i] == key)
            return fields[i];
    }
    return std::nullopt;
}

ClientDetailsResponse ClientDetailsResponse::fromJson(const QJsonObject &json) {
    ClientDetailsResponse response;
    const auto &list = keys();
    // The first value that is neither text nor null throws and the partly filled response is
    // discarded.
    for (std::size_t i = 0; i < list.size(); ++i)
        response.fields[i] = readText(json, "ClientDetailsResponse", list[i]);
    return response;
}

QJsonObject ClientDetailsResponse::toJson() const {
    QJsonObject json;
    const auto &list = keys();
    // Every listed key is written, absent ones as null.
    for (std::size_t i = 0; i < list.size(); ++i)
        json.insert(list[i], textValue(fields[i]));
    return json;
}

EmailStartResponse emailStartResponseFromJson(const QJsonObject &json) {
    const QJsonValue status = json.value(kStatus);
    if (status.isString()) {
        const QString name = status.toString();
        // The sign-in fields stand beside the status in the same object, so the whole of it is
        // passed on; a wrongly typed field there throws JsonTypeError from this call too.
        if (name == QLatin1String("account_created"))
            return EmailAccountCreated{SignInResponse::fromJson(json)};
        // Nothing besides the status is read for this answer.
        if (name == QLatin1String("code_sent"))
            return EmailCodeSent{};
    }
    // Reached for an unlisted text as well as for a missing or non-text status; a missing one ends
    // the message in "null", the number 3 in "3".
    throw FormatError(QStringLiteral("Unknown email start status: ") + statusForMessage(status));
}

// Neither text is required: an empty object gives a response with both absent, and the caller has
// to check.
ResetPasswordResponse ResetPasswordResponse::fromJson(const QJsonObject &json) {
    ResetPasswordResponse response;
    response.result = readText(json, "ResetPasswordResponse", kResult);
    response.email = readText(json, "ResetPasswordResponse", kEmail);
    return response;
}

QJsonObject ResetPasswordResponse::toJson() const {
    QJsonObject json;
    json.insert(kResult, textValue(result));
    json.insert(kEmail, textValue(email));
    return json;
}

// An absent result is still written, as null.
QJsonObject GeneralSuccessResponse::toJson() const {
    QJsonObject json;
    json.insert(kResult, textValue(result));
    return json;
}

} // namespace velmor
