/*
 * Pins how the account models are read from and written to JSON. Bodies written as raw text pass
 * through parse() into a model's fromJson(), and the results are compared field by field, with
 * whole models, or with the output of toJson(). The cases cover missing, null and unknown keys,
 * wrong value types, and the fields a writer leaves out. The two PrintTo overloads only serve to
 * make failure messages readable.
 */
#include "repository/models/account_models.h"
#include "util/json_errors.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

// GoogleTest finds PrintTo by argument-dependent lookup, so this overload has to sit in the global
// namespace beside QString. The quotes make empty or space-padded text visible in a failure.
void PrintTo(const QString &text, std::ostream *out) {
    *out << '"' << text.toStdString() << '"';
}

namespace velmor {

// Kept outside the unnamed namespace below, because argument-dependent lookup would not find it in
// there.
void PrintTo(AuthProvenance provenance, std::ostream *out) {
    *out << authProvenanceText(provenance).toStdString();
}

namespace {

// Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
// returns a value. Malformed text therefore records a failure and the test goes on with an empty
// object. A valid top-level array would also give an empty object, but without a failure, so
// bodies must be objects.
QJsonObject parse(const char *text) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return document.object();
}

QStringList sortedKeys(const QJsonObject &json) {
    QStringList keys = json.keys();
    keys.sort();
    return keys;
}

// Matching is exact: a different case or a leading space falls back to password, as do null and a
// missing key. A number or an object falls back too instead of throwing, unlike the wrongly typed
// fields in WrongValueTypesFailNamingModelAndKey.
TEST(AccountModelsTest, ProvenanceTakesOnlyTheExactTexts) {
    struct Case {
        const char *body;
        AuthProvenance expected;
    };
    const std::vector<Case> cases = {
        {R"({"access_token": "a", "auth_provenance": "deviceFlow"})", AuthProvenance::deviceFlow},
        {R"({"access_token": "a", "auth_provenance": "social"})", AuthProvenance::social},
        {R"({"access_token": "a", "auth_provenance": "password"})", AuthProvenance::password},
        {R"({"access_token": "a", "auth_provenance": "Social"})", AuthProvenance::password},
        {R"({"access_token": "a", "auth_provenance": "deviceflow"})", AuthProvenance::password},
        {R"({"access_token": "a", "auth_provenance": " social"})", AuthProvenance::password},
        {R"({"access_token": "a", "auth_provenance": 7})", AuthProvenance::password},
        {R"({"access_token": "a", "auth_provenance": {"kind": "social"}})", AuthProvenance::password},
        {R"({"access_token": "a", "auth_provenance": null})", AuthProvenance::password},
        {R"({"access_token": "a"})", AuthProvenance::password},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        const SignInResponse response = SignInResponse::fromJson(parse(c.body));
        EXPECT_EQ(response.authProvenance, c.expected);
        // An unusable provenance must not spoil the rest of the reading.
        EXPECT_EQ(response.accessToken, QStringLiteral("a"));
    }
}

// The name is the bare form that also appears in JSON; the text adds the "AuthProvenance." prefix
// and is what PrintTo shows.
TEST(AccountModelsTest, ProvenanceNamesAndTexts) {
    struct Case {
        AuthProvenance provenance;
        const char *name;
        const char *text;
    };
    const std::vector<Case> cases = {
        {AuthProvenance::password, "password", "AuthProvenance.password"},
        {AuthProvenance::social, "social", "AuthProvenance.social"},
        {AuthProvenance::deviceFlow, "deviceFlow", "AuthProvenance.deviceFlow"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(authProvenanceName(c.provenance), QLatin1String(c.name));
        EXPECT_EQ(authProvenanceText(c.provenance), QLatin1String(c.text));
    }
}

// Null and missing both end as nullopt, and unknown keys are ignored at the top level ("unlisted")
// as well as inside the user ("extra").
TEST(AccountModelsTest, ReadsPresentFieldsAndTreatsNullAsAbsent) {
    const SignInResponse response = SignInResponse::fromJson(parse(R"({
        "access_token": "tok", "token_type": null, "expires_at": "2030-01-01T00:00:00Z",
        "refresh_token": "ref", "unlisted": 12,
        "user": {"firstname": "Ada", "lastname": null, "email": "ada@example.test", "extra": []}
    })"));
    EXPECT_EQ(response.accessToken, QStringLiteral("tok"));
    EXPECT_EQ(response.tokenType, std::nullopt);
    EXPECT_EQ(response.expiresAt, QStringLiteral("2030-01-01T00:00:00Z"));
    EXPECT_EQ(response.refreshToken, QStringLiteral("ref"));
    // Fatal on purpose: the lines below dereference the optional.
    ASSERT_TRUE(response.user.has_value());
    EXPECT_EQ(response.user->firstname, QStringLiteral("Ada"));
    EXPECT_EQ(response.user->lastname, std::nullopt);
    EXPECT_EQ(response.user->email, QStringLiteral("ada@example.test"));

    EXPECT_EQ(SignInResponse::fromJson(parse(R"({"user": null})")).user, std::nullopt);
    // No key is mandatory: an empty object reads as a default-constructed response.
    EXPECT_EQ(SignInResponse::fromJson(QJsonObject{}), SignInResponse{});
}

// A present, non-null value of the wrong type throws JsonTypeError instead of being converted or
// dropped.
TEST(AccountModelsTest, WrongValueTypesFailNamingModelAndKey) {
    using Reader = void (*)(const QJsonObject &);
    // The label goes into the trace, since all cases fail at the same source lines.
    struct Case {
        const char *label;
        Reader read;
        const char *body;
        const char *model;
        const char *key;
    };
    const Reader signIn = [](const QJsonObject &json) { SignInResponse::fromJson(json); };
    const Reader user = [](const QJsonObject &json) { User::fromJson(json); };
    const Reader details = [](const QJsonObject &json) { ClientDetailsResponse::fromJson(json); };
    const Reader reset = [](const QJsonObject &json) { ResetPasswordResponse::fromJson(json); };
    const Reader emailStart = [](const QJsonObject &json) { emailStartResponseFromJson(json); };
    // The model named is the one that owns the bad field, not the one the reading began with: a
    // bad e-mail inside a sign-in's user is reported as "User", and a bad token in a created
    // account as "SignInResponse".
    const std::vector<Case> cases = {
        {"user as text", signIn, R"({"user": "ada"})", "SignInResponse", "user"},
        {"user as list", signIn, R"({"user": [{"email": "a"}]})", "SignInResponse", "user"},
        {"expiry as number", signIn, R"({"expires_at": 1700000000})", "SignInResponse", "expires_at"},
        {"token as bool", signIn, R"({"access_token": true})", "SignInResponse", "access_token"},
        {"refresh token as number", signIn, R"({"refresh_token": 5})", "SignInResponse", "refresh_token"},
        {"nested user field", signIn, R"({"user": {"email": 42}})", "User", "email"},
        {"user field as object", user, R"({"firstname": {}})", "User", "firstname"},
        {"camel-case details key", details, R"({"telephoneNumber": 5551234})", "ClientDetailsResponse",
         "telephoneNumber"},
        {"numeric credit", details, R"({"credit": 0.5})", "ClientDetailsResponse", "credit"},
        {"reset e-mail as list", reset, R"({"email": ["a"]})", "ResetPasswordResponse", "email"},
        {"created account with bad token", emailStart, R"({"status": "account_created", "access_token": 1})",
         "SignInResponse", "access_token"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        try {
            c.read(parse(c.body));
            // Reached only when the reader returns normally. An exception of another type passes
            // the handler and fails the test through GoogleTest.
            ADD_FAILURE() << "no type error";
        } catch (const JsonTypeError &error) {
            const QString message = QString::fromStdString(error.what());
            // For the nested user case this looks for "User.email". Searching for a part leaves
            // the wording around it free to change.
            EXPECT_TRUE(message.contains(QStringLiteral("%1.%2").arg(QLatin1String(c.model), QLatin1String(c.key))))
                << message.toStdString();
        }
    }
}

// The writer treats absent fields in two ways: a missing token_type is written as null, while a
// missing user gets no key at all. The refresh token is left out even when it is set.
TEST(AccountModelsTest, SignInWriterLeavesOutRefreshTokenAndMissingUser) {
    const SignInResponse withoutUser = SignInResponse::fromJson(parse(
        R"({"access_token": "tok", "expires_at": "soon", "refresh_token": "secret", "auth_provenance": "social"})"));
    const QJsonObject written = withoutUser.toJson();
    // Comparing the complete key list also catches a key that should not have been written.
    EXPECT_EQ(sortedKeys(written), (QStringList{"access_token", "auth_provenance", "expires_at", "token_type"}));
    EXPECT_EQ(written.value("access_token"), QJsonValue("tok"));
    // A missing key would fail here, because QJsonObject::value() then returns an undefined value,
    // for which isNull() is false.
    EXPECT_TRUE(written.value("token_type").isNull());
    EXPECT_EQ(written.value("expires_at"), QJsonValue("soon"));
    EXPECT_EQ(written.value("auth_provenance"), QJsonValue("social"));

    // The copy still carries the refresh token "secret", so the check below is not met merely by
    // an empty field.
    SignInResponse withUser = withoutUser;
    withUser.user = User{QStringLiteral("Ada"), std::nullopt, QStringLiteral("ada@example.test")};
    const QJsonObject writtenWithUser = withUser.toJson();
    EXPECT_FALSE(writtenWithUser.contains("refresh_token"));
    EXPECT_EQ(writtenWithUser.value("user").toObject(),
              parse(R"({"firstname": "Ada", "lastname": null, "email": "ada@example.test"})"));
    EXPECT_EQ(SignInResponse{}.toJson().value("auth_provenance"), QJsonValue("password"));
}

// The refresh token is the one field lost on the way, so it is cleared in the expected value. The
// last case shows that empty strings come back as empty strings, not as nullopt, and that a user
// made only of them stays present.
TEST(AccountModelsTest, SignInRoundTripKeepsAllButTheRefreshToken) {
    const std::vector<SignInResponse> originals = {
        {"tok", "Bearer", "2030-01-01T00:00:00Z", User{"Ada", "Lovelace", "ada@example.test"}, AuthProvenance::social,
         "refresh"},
        {"tok", std::nullopt, std::nullopt, User{std::nullopt, "Only", std::nullopt}, AuthProvenance::deviceFlow,
         std::nullopt},
        {std::nullopt, "Bearer", "x", std::nullopt, AuthProvenance::password, "refresh"},
        {"", "", "", User{"", "", ""}, AuthProvenance::password, ""},
    };
    for (const SignInResponse &original : originals) {
        SignInResponse expected = original;
        expected.refreshToken.reset();
        EXPECT_EQ(SignInResponse::fromJson(original.toJson()), expected);
    }
}

// The keys follow no single naming style ("tax_id", "telephoneNumber", "countrycode"), so they are
// listed literally. The list comparison also fixes their order.
TEST(AccountModelsTest, ClientDetailsUsesTheLiteralBackendKeys) {
    const QStringList expectedKeys = {
        "result",
        "firstname",
        "lastname",
        "fullname",
        "companyname",
        "email",
        "address1",
        "address2",
        "city",
        "fullstate",
        "state",
        "postcode",
        "countrycode",
        "country",
        "phonenumber",
        "tax_id",
        "statecode",
        "countryname",
        "phonenumberformatted",
        "telephoneNumber",
        "notes",
        "defaultgateway",
        "status",
        "credit",
        "language",
        "lastlogin",
        "currency_code",
    };
    // Guards the literal list itself: a key dropped here by mistake stops the test before the
    // comparisons.
    ASSERT_EQ(expectedKeys.size(), 27);
    const auto &keys = ClientDetailsResponse::keys();
    EXPECT_EQ(QStringList(keys.begin(), keys.end()), expectedKeys);

    const ClientDetailsResponse empty = ClientDetailsResponse::fromJson(QJsonObject{});
    for (const auto &field : empty.fields)
        EXPECT_EQ(field, std::nullopt);
    // Unlike a missing user in a sign-in, absent details are written: an empty model still gives
    // 27 keys, each null.
    const QJsonObject emptyWritten = empty.toJson();
    EXPECT_EQ(emptyWritten.size(), 27);
    for (const QString &key : expectedKeys)
        EXPECT_TRUE(emptyWritten.value(key).isNull()) << key.toStdString();

    // Each key carries its own value, so a field read from or written to the wrong key shows.
    QJsonObject body;
    // For example, "city" carries "v-city", so swapping it with "state" would fail on both.
    for (const QString &key : expectedKeys)
        body.insert(key, QStringLiteral("v-") + key);
    // Near misses of "telephoneNumber" and "address1" that the reader must not accept as
    // substitutes.
    body.insert("telephone_number", "wrong");
    body.insert("address", "wrong");
    const ClientDetailsResponse filled = ClientDetailsResponse::fromJson(body);
    for (const QString &key : expectedKeys)
        EXPECT_EQ(filled.value(key), QStringLiteral("v-") + key);
    EXPECT_EQ(filled.value("telephone_number"), std::nullopt);

    // With the two decoys gone, the body holds just the 27 known keys, which is what the writer
    // must reproduce.
    body.remove("telephone_number");
    body.remove("address");
    EXPECT_EQ(filled.toJson(), body);
    EXPECT_EQ(ClientDetailsResponse::fromJson(filled.toJson()), filled);
}

// An unknown status throws FormatError with the offending value in its text, whatever its type: 7
// gives "7", and null or a missing key gives "null".
TEST(AccountModelsTest, EmailStartStatuses) {
    struct Case {
        const char *body;
        const char *error; // nullptr when the reading succeeds
    };
    const std::vector<Case> failures = {
        {R"({"status": "pending"})", "Unknown email start status: pending"},
        {R"({"access_token": "a"})", "Unknown email start status: null"},
        {R"({"status": null})", "Unknown email start status: null"},
        {R"({"status": "CODE_SENT"})", "Unknown email start status: CODE_SENT"},
        {R"({"status": ""})", "Unknown email start status: "},
        {R"({"status": 7})", "Unknown email start status: 7"},
        {R"({"status": true})", "Unknown email start status: true"},
    };
    for (const Case &c : failures) {
        SCOPED_TRACE(c.body);
        try {
            emailStartResponseFromJson(parse(c.body));
            ADD_FAILURE() << "no format error";
        } catch (const FormatError &error) {
            // Compares the whole message, so the empty status must leave the trailing space after
            // the colon.
            EXPECT_STREQ(error.what(), c.error);
        }
    }

    // Equality with a bare EmailCodeSent shows that the access token in the body is ignored for
    // this status.
    EXPECT_EQ(emailStartResponseFromJson(parse(R"({"status": "code_sent", "access_token": "a"})")),
              EmailStartResponse(EmailCodeSent{}));

    const QJsonObject created = parse(R"({"status": "account_created", "access_token": "a",
        "token_type": "Bearer", "refresh_token": "r", "auth_provenance": "social",
        "user": {"email": "new@example.test"}})");
    // The sign-in fields lie beside "status" in the same flat object, so reading that object
    // directly as a SignInResponse must give an equal result.
    const EmailStartResponse response = emailStartResponseFromJson(created);
    ASSERT_TRUE(std::holds_alternative<EmailAccountCreated>(response));
    // Refers into the local variant above, which has to outlive it.
    const SignInResponse &signIn = std::get<EmailAccountCreated>(response).signIn;
    EXPECT_EQ(signIn, SignInResponse::fromJson(created));
    EXPECT_EQ(signIn.accessToken, QStringLiteral("a"));
    EXPECT_EQ(signIn.refreshToken, QStringLiteral("r"));
    EXPECT_EQ(signIn.authProvenance, AuthProvenance::social);
    ASSERT_TRUE(signIn.user.has_value());
    EXPECT_EQ(signIn.user->email, QStringLiteral("new@example.test"));
}

// Unknown keys such as "message" are not carried through to the output, while known fields without
// a value are written as null.
TEST(AccountModelsTest, SmallResponsesReadAndWriteTheirKeys) {
    const ResetPasswordResponse reset =
        ResetPasswordResponse::fromJson(parse(R"({"result": "success", "email": null, "message": "x"})"));
    EXPECT_EQ(reset.result, QStringLiteral("success"));
    EXPECT_EQ(reset.email, std::nullopt);
    EXPECT_EQ(reset.toJson(), parse(R"({"result": "success", "email": null})"));
    EXPECT_EQ(ResetPasswordResponse::fromJson(parse(R"({"email": "e"})")).toJson(),
              parse(R"({"result": null, "email": "e"})"));

    EXPECT_EQ(GeneralSuccessResponse{QStringLiteral("ok")}.toJson(), parse(R"({"result": "ok"})"));
    EXPECT_EQ(GeneralSuccessResponse{}.toJson(), parse(R"({"result": null})"));
}

} // namespace
} // namespace velmor
