#include "backend_fixture.h"

#include <QDateTime>
#include <QJsonArray>

#include <utility>
#include <vector>

namespace velmor::local_backend::testing {
namespace {

using AccountRoutes = BackendFixture;
using namespace std::chrono_literals;

// A missing key or a value that is not a string gives an empty text. A comparison with an expected
// message then fails normally, and isEmpty() covers both an absent and a blank field.
QString text(const QJsonObject &object, const char *key) {
    return object.value(QLatin1String(key)).toString();
}

TEST_F(AccountRoutes, PasswordSignInIssuesASessionThatOpensTheProfile) {
    // The address is sent with blanks around it and in mixed case. Sign-in must still find the
    // seeded account, and the user object below must carry the stored lower-case form.
    const auto session = signIn("  Alice@Example.TEST ", kAlicePassword);

    EXPECT_FALSE(text(session, "access_token").isEmpty());
    EXPECT_FALSE(text(session, "refresh_token").isEmpty());
    EXPECT_NE(text(session, "access_token"), text(session, "refresh_token"));
    EXPECT_EQ(text(session, "token_type"), "Bearer");
    EXPECT_EQ(text(session, "auth_provenance"), "password");
    // The clock starts at 1'700'000'000'000 ms and access tokens live 600 seconds, so the expected
    // instant is 1'700'000'600'000. The text needs a UTC marker or offset: without one Qt reads it
    // as local time, and the check would depend on the machine's time zone.
    EXPECT_EQ(QDateTime::fromString(text(session, "expires_at"), Qt::ISODate).toMSecsSinceEpoch(), now_ + 600'000);
    const auto user = session.value("user").toObject();
    EXPECT_EQ(text(user, "email"), kAlice);
    EXPECT_EQ(text(user, "firstname"), "Alice");
    EXPECT_EQ(text(user, "lastname"), "Liddell");

    // The helper opens a new client for each request, so the bearer token is all that links this
    // call to the sign-in.
    const auto details = get("/authentication/client/details", text(session, "access_token").toStdString());
    ASSERT_EQ(details.status, 200) << details.body;
    EXPECT_EQ(text(details.json, "result"), "success");
    EXPECT_EQ(text(details.json, "email"), kAlice);
    EXPECT_EQ(text(details.json, "fullname"), "Alice Liddell");
    EXPECT_EQ(text(details.json, "status"), "Active");
    EXPECT_TRUE(details.json.contains("telephoneNumber"));
    // The exact count pins the whole set of fields: one added or dropped fails here even if no
    // line above names it.
    EXPECT_EQ(details.json.size(), 27);

    // Without the flag there is no refresh token to hand out.
    const auto plain = post("/auth/login", {{"email", kAlice}, {"password", kAlicePassword}});
    ASSERT_EQ(plain.status, 200);
    EXPECT_FALSE(plain.json.contains("refresh_token"));
}

TEST_F(AccountRoutes, RefusedSignInsAnswerWhatTheClientReads) {
    struct Case {
        const char *name;
        // Raw text instead of a QJsonObject, so that the table can also hold a body that is cut
        // off or is an array.
        std::string body;
        int status;
        QString message;
        // Empty when the case expects no entry under "errors"; the loop then skips that check.
        QString fieldInError;
    };
    // Shared by a wrong password, an unknown address and an unconfirmed address with a wrong
    // password, so the answer does not tell these apart. Bob learns that his address is
    // unconfirmed only when his password is right.
    const QString invalid = "Invalid email or password.";
    const std::vector<Case> cases = {
        {"wrong password", R"({"email":"alice@example.test","password":"correct horse 2"})", 401, invalid, {}},
        {"unknown address, same answer",
         R"({"email":"nobody@example.test","password":"correct horse 1"})",
         401,
         invalid,
         {}},
        {"unconfirmed address",
         R"({"email":"bob@example.test","password":"bob password 22"})",
         401,
         "You must verify your email address before continuing",
         {}},
        {"unconfirmed address, wrong password", R"({"email":"bob@example.test","password":"nope"})", 401, invalid, {}},
        {"suspended account",
         R"({"email":"carol@example.test","password":"carol password 3"})",
         403,
         "This account is not active.",
         {}},
        {"no password", R"({"email":"alice@example.test"})", 422, "The password field is required.", "password"},
        {"not an address", R"({"email":"alice","password":"x"})", 422, "The email must be a valid email address.",
         "email"},
        {"password not a text", R"({"email":"alice@example.test","password":123})", 422,
         "The password field is required.", "password"},
        {"not JSON", R"({"email":)", 400, "The request body must be a JSON object.", {}},
        {"JSON but no object", R"(["alice@example.test"])", 400, "The request body must be a JSON object.", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // post() would serialize a QJsonObject and so could not send the malformed bodies; the
        // request is made by hand and api() supplies the base path.
        httplib::Client client("127.0.0.1", apiServer_->port());
        const auto reply = replyOf(client.Post(api("/auth/login").c_str(), c.body, "application/json"));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(text(reply.json, "message"), c.message);
        EXPECT_FALSE(reply.json.contains("access_token"));
        if (!c.fieldInError.isEmpty()) {
            // The first error of the field must repeat the top-level message. If "errors" or the
            // field is missing, first() on the empty array gives an undefined value, whose text is
            // empty, and the comparison fails without a crash.
            EXPECT_EQ(reply.json.value("errors").toObject().value(c.fieldInError).toArray().first().toString(),
                      c.message);
        }
    }
}

TEST_F(AccountRoutes, RefreshRotatesThePairAndExpiredAccessTokensAreRefused) {
    const auto first = signIn();
    const auto firstAccess = text(first, "access_token").toStdString();

    // Lands exactly on expires_at, so the 401 below shows that a token is already expired at that
    // instant, not one millisecond later.
    advance(600s);
    const auto expired = get("/authentication/client/details", firstAccess);
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(text(expired.json, "message"), "Unauthenticated.");

    // Renewal needs only the refresh token in the body; no bearer token is sent, and the access
    // token of this session has already expired.
    const auto renewed = post("/auth/refresh", {{"refresh_token", text(first, "refresh_token")}});
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    EXPECT_NE(text(renewed.json, "access_token"), text(first, "access_token"));
    EXPECT_NE(text(renewed.json, "refresh_token"), text(first, "refresh_token"));
    EXPECT_EQ(text(renewed.json.value("user").toObject(), "email"), kAlice);
    EXPECT_EQ(get("/authentication/client/details", text(renewed.json, "access_token").toStdString()).status, 200);

    // The control endpoint ages every access token at once; the refresh token still renews.
    EXPECT_EQ(controlPost("/control/expire-tokens", {}).status, 200);
    // The same token was accepted just before and the clock has not moved, so this refusal comes
    // from the control endpoint alone.
    EXPECT_EQ(get("/authentication/client/details", text(renewed.json, "access_token").toStdString()).status, 401);
    const auto again = post("/auth/refresh", {{"refresh_token", text(renewed.json, "refresh_token")}});
    ASSERT_EQ(again.status, 200);

    // Aging the refresh tokens too leaves only a new sign-in.
    EXPECT_EQ(controlPost("/control/expire-tokens", {{"refresh", true}}).status, 200);
    // The newest refresh token has to be used here. The earlier ones were spent by rotation and
    // would be refused even without the aging.
    const auto refused = post("/auth/refresh", {{"refresh_token", text(again.json, "refresh_token")}});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(text(refused.json, "message"), "The refresh token is invalid or has expired.");
}

TEST_F(AccountRoutes, AReplayedRefreshTokenEndsTheSession) {
    const auto first = signIn();
    const auto renewed = post("/auth/refresh", {{"refresh_token", text(first, "refresh_token")}});
    ASSERT_EQ(renewed.status, 200);

    // The renewal above already spent this token, so presenting it again counts as a replay.
    EXPECT_EQ(post("/auth/refresh", {{"refresh_token", text(first, "refresh_token")}}).status, 401);
    // The replay ended the whole session, including the pair issued by the rotation.
    EXPECT_EQ(get("/authentication/client/details", text(renewed.json, "access_token").toStdString()).status, 401);
    // This token was never used itself; it is refused because its session is gone. A body without
    // the field is a different error, 422 instead of 401.
    EXPECT_EQ(post("/auth/refresh", {{"refresh_token", text(renewed.json, "refresh_token")}}).status, 401);
    EXPECT_EQ(post("/auth/refresh", QJsonObject{}).status, 422);
}

TEST_F(AccountRoutes, SignOutEndsOnlyItsOwnSessionEvenWhenTheAccessTokenHasExpired) {
    const auto leaving = signIn();
    const auto staying = signIn();
    // One second past the 600-second lifetime, so both access tokens are expired. Sign-out still
    // accepts one, as long as its session exists.
    advance(601s);
    const auto out = post("/authentication/logout", {}, text(leaving, "access_token").toStdString());
    ASSERT_EQ(out.status, 200) << out.body;

    EXPECT_EQ(post("/auth/refresh", {{"refresh_token", text(leaving, "refresh_token")}}).status, 401);
    // The same expired token that worked a moment ago is now refused, because the first sign-out
    // removed the session behind it. The next call sends no Authorization header at all.
    EXPECT_EQ(post("/authentication/logout", {}, text(leaving, "access_token").toStdString()).status, 401);
    EXPECT_EQ(post("/authentication/logout", {}).status, 401);
    // Both sessions belong to the same account, so this shows that sign-out goes by session and
    // not by account.
    EXPECT_EQ(post("/auth/refresh", {{"refresh_token", text(staying, "refresh_token")}}).status, 200);
}

TEST_F(AccountRoutes, TheControlEndpointSetsTheDeviceLimitToAWholeNumberInRange) {
    // The cases sit around the accepted values: zero is just below them and maxDeviceLimit + 1
    // just above. 2.5 must not be cut to 2, and the text "2" must not be converted to a number.
    const std::vector<std::pair<const char *, QJsonObject>> refused = {
        {"none", {}},
        {"zero", {{"limit", 0}}},
        {"fractional", {{"limit", 2.5}}},
        {"as text", {{"limit", "2"}}},
        {"too many", {{"limit", BackendState::maxDeviceLimit + 1}}},
    };
    for (const auto &[name, body] : refused) {
        SCOPED_TRACE(name);
        const auto reply = controlPut("/control/device-limit", body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_FALSE(text(reply.json, "message").isEmpty());
        // Holds in every round because no case in the table is accepted, so each refused request
        // starts from the default and must leave it in place.
        EXPECT_EQ(state_.deviceLimit(), BackendState::defaultDeviceLimit);
    }
    const auto set = controlPut("/control/device-limit", {{"limit", 2}});
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(set.json.value("limit").toInt(), 2);
    // Reads the state directly, since the JSON answer alone could merely echo the request.
    EXPECT_EQ(state_.deviceLimit(), 2);
}

TEST_F(AccountRoutes, EmailCodeSignInWithTheCodeReadThroughTheControlEndpoint) {
    const QJsonObject start{{"email", kAlice},
                            {"intent", "signin"},
                            {"deviceId", "device-1"},
                            {"terms_accepted", true},
                            {"terms_source", "app-continue"},
                            {"issue_refresh_token", true}};
    const auto started = post("/auth/email/start", start);
    ASSERT_EQ(started.status, 200) << started.body;
    // Comparing the whole object shows that the answer carries nothing but the status. The code is
    // not in it and has to be fetched from the control server.
    EXPECT_EQ(started.json, (QJsonObject{{"status", "code_sent"}}));

    const auto code = controlGet("/control/email-codes?email=alice%40example.test");
    ASSERT_EQ(code.status, 200);
    const auto value = text(code.json, "code");
    // Stops the test here if the code is not six characters long, because the wrong code below is
    // derived from it by arithmetic.
    ASSERT_EQ(value.size(), 6);
    // Takes the next number and pads it to six digits: "000041" becomes "000042", and "999999"
    // wraps to 0 and becomes "000000". The result has a valid form and differs from the real code.
    const auto wrong = QString::number((value.toInt() + 1) % 1'000'000).rightJustified(6, '0');

    auto verify = [this](const QString &code) {
        return post("/auth/email/verify",
                    {{"email", kAlice}, {"code", code}, {"deviceId", "device-1"}, {"issue_refresh_token", true}});
    };
    const auto refused = verify(wrong);
    EXPECT_EQ(refused.status, 422);
    // One wrong guess out of five leaves four. It does not void the code, which is accepted in the
    // next request.
    EXPECT_EQ(text(refused.json, "message"), "The code is incorrect. 4 attempts left.");

    const auto verified = verify(value);
    ASSERT_EQ(verified.status, 200) << verified.body;
    EXPECT_FALSE(text(verified.json, "refresh_token").isEmpty());
    EXPECT_EQ(get("/authentication/client/details", text(verified.json, "access_token").toStdString()).status, 200);

    // A code signs in once.
    EXPECT_EQ(verify(value).status, 422);
    // A spent code is also gone from the control endpoint, which answers 404 when there is none to
    // show.
    EXPECT_EQ(controlGet("/control/email-codes?email=alice%40example.test").status, 404);
}

TEST_F(AccountRoutes, EmailCodesRunOutAfterTooManyGuessesOrTenMinutes) {
    const QJsonObject start{{"email", kAlice}, {"intent", "signin"}, {"terms_accepted", true}};
    auto codeNow = [this] { return text(controlGet("/control/email-codes?email=alice@example.test").json, "code"); };
    auto verify = [this](const QString &code) {
        return post("/auth/email/verify", {{"email", kAlice}, {"code", code}});
    };

    ASSERT_EQ(post("/auth/email/start", start).status, 200);
    const auto guessed = codeNow();
    // "000000" serves as the wrong guess unless it happens to be the real code; then "000001" is
    // used.
    const auto wrong = guessed == "000000" ? QStringLiteral("000001") : QStringLiteral("000000");
    // Uses up every attempt. The right code afterwards gets the same 422, so the limit holds even
    // for a correct guess.
    for (int i = 0; i < BackendState::emailCodeAttempts; ++i) {
        EXPECT_EQ(verify(wrong).status, 422);
    }
    EXPECT_EQ(verify(guessed).status, 422);

    // A second code is requested for the same address, so the clock first moves past the resend
    // wait.
    advance(BackendState::emailCodeResendWait);
    ASSERT_EQ(post("/auth/email/start", start).status, 200);
    const auto late = codeNow();
    // Ends exactly at the code's lifetime. No guess was spent on this code, so its age alone
    // explains the refusal.
    advance(BackendState::emailCodeLifetime);
    EXPECT_EQ(verify(late).status, 422);
}

TEST_F(AccountRoutes, EmailStartForANewAddressCreatesTheAccountSignedIn) {
    // The address is not in the seed. The answer already carries the tokens, with no code step in
    // between, unlike the start for Alice, which only reports that a code was sent.
    const auto created = post("/auth/email/start", {{"email", "new@example.test"},
                                                    {"intent", "signup"},
                                                    {"deviceId", "device-1"},
                                                    {"terms_accepted", true},
                                                    {"terms_source", "app-continue"},
                                                    {"issue_refresh_token", true}});
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(text(created.json, "status"), "account_created");
    EXPECT_EQ(text(created.json.value("user").toObject(), "email"), "new@example.test");
    EXPECT_EQ(get("/authentication/client/details", text(created.json, "access_token").toStdString()).status, 200);

    EXPECT_EQ(post("/auth/email/start", {{"email", "other@example.test"}, {"intent", "maybe"}}).status, 422);
    // The intent is valid here, but terms_accepted is absent, and no account is created without
    // it.
    EXPECT_EQ(post("/auth/email/start", {{"email", "other@example.test"}, {"intent", "signup"}}).status, 422);
}

TEST_F(AccountRoutes, ARegisteredAccountSignsInWithItsPasswordOnceItsAddressIsConfirmed) {
    const QJsonObject signup{{"email", "dora@example.test"},
                             {"password", "twelve chars 9"},
                             {"deviceId", "device-1"},
                             {"terms_accepted", true}};
    const auto created = post("/auth/signup", signup);
    ASSERT_EQ(created.status, 200) << created.body;
    // Registration answers with the result alone. It issues no tokens, since the address still has
    // to be confirmed.
    EXPECT_EQ(created.json, (QJsonObject{{"result", "success"}}));

    const QJsonObject login{{"email", "dora@example.test"}, {"password", "twelve chars 9"}};
    const auto early = post("/auth/login", login);
    EXPECT_EQ(early.status, 401);
    EXPECT_EQ(text(early.json, "message"), "You must verify your email address before continuing");

    // The sign-up itself left this code pending; the test makes no call to /auth/email/start.
    // Verifying it through the same route as an email sign-in also confirms the address, which
    // lets the unchanged login body succeed.
    const auto code = text(controlGet("/control/email-codes?email=dora@example.test").json, "code");
    ASSERT_EQ(post("/auth/email/verify", {{"email", "dora@example.test"}, {"code", code}}).status, 200);
    EXPECT_EQ(post("/auth/login", login).status, 200);

    const auto taken = post("/auth/signup", signup);
    EXPECT_EQ(taken.status, 422);
    EXPECT_EQ(text(taken.json, "message"), "This email address is already registered.");
    EXPECT_TRUE(taken.json.value("errors").toObject().contains("email"));
}

TEST_F(AccountRoutes, RegistrationChecksItsFields) {
    struct Case {
        const char *name;
        QJsonObject body;
        QString fieldInError;
    };
    // Each row breaks one rule and keeps the other fields valid, so the error must name that
    // field. "elevenchar1" has a digit but only 11 characters, "twelveletters" is long enough but
    // has no digit, and the text "true" does not count as the boolean.
    const std::vector<Case> cases = {
        {"eleven code points",
         {{"email", "e@example.test"}, {"password", "elevenchar1"}, {"terms_accepted", true}},
         "password"},
        {"no digit",
         {{"email", "e@example.test"}, {"password", "twelveletters"}, {"terms_accepted", true}},
         "password"},
        {"terms refused",
         {{"email", "e@example.test"}, {"password", "twelve chars 9"}, {"terms_accepted", false}},
         "terms_accepted"},
        {"terms as text",
         {{"email", "e@example.test"}, {"password", "twelve chars 9"}, {"terms_accepted", "true"}},
         "terms_accepted"},
        {"no address", {{"password", "twelve chars 9"}, {"terms_accepted", true}}, "email"},
        {"no dot after the @",
         {{"email", "e@example"}, {"password", "twelve chars 9"}, {"terms_accepted", true}},
         "email"},
        {"two @", {{"email", "e@x@example.test"}, {"password", "twelve chars 9"}, {"terms_accepted", true}}, "email"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = post("/auth/signup", c.body);
        EXPECT_EQ(reply.status, 422);
        EXPECT_TRUE(reply.json.value("errors").toObject().contains(c.fieldInError)) << reply.body;
    }
    // None of the refused requests may leave an account behind. The address must also still be
    // free for the accepted sign-up below.
    EXPECT_FALSE(state_.accountByEmail("e@example.test"));
    // Twelve code points outside ASCII count as twelve.
    EXPECT_EQ(
        post("/auth/signup",
             {{"email", "e@example.test"}, {"password", QString::fromUtf8("ééééééééééé٣")}, {"terms_accepted", true}})
            .status,
        200);
}

TEST_F(AccountRoutes, PasswordResetAnswersAlikeForKnownAndUnknownAddresses) {
    const auto known = post("/auth/reset-password", {{"email", kAlice}});
    const auto unknown = post("/auth/reset-password", {{"email", "nobody@example.test"}});
    EXPECT_EQ(known.status, 200);
    EXPECT_EQ(known.json, (QJsonObject{{"result", "success"}, {"email", kAlice}}));
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(text(unknown.json, "result"), "success");
    // A malformed address is refused before any question of whether an account exists, so the 422
    // gives nothing away about accounts.
    EXPECT_EQ(post("/auth/reset-password", {{"email", "nobody"}}).status, 422);
}

TEST_F(AccountRoutes, ChangingThePasswordEndsTheOtherSessions) {
    const auto current = signIn();
    const auto other = signIn();
    // The password is changed with the token of the first session, so that one is expected to
    // survive and the second to end.
    const auto token = text(current, "access_token").toStdString();
    auto change = [&](const QString &from, const QString &to, const QString &confirm) {
        return post("/authentication/client/change-password",
                    {{"current_password", from}, {"new_password", to}, {"confirm_password", confirm}}, token);
    };

    // Three refusals with different causes: a wrong current password, a confirmation that differs,
    // and a new password that is too short although it matches its confirmation. None may change
    // anything, since the successful change below still gives the old password as current.
    EXPECT_EQ(change("wrong password 1", "new password 22", "new password 22").status, 422);
    EXPECT_EQ(change(kAlicePassword, "new password 22", "new password 23").status, 422);
    EXPECT_EQ(change(kAlicePassword, "short1", "short1").status, 422);
    // The body is empty as well, yet the answer is 401 and not 422: the token is judged before the
    // fields.
    EXPECT_EQ(post("/authentication/client/change-password", {}, "not-a-token").status, 401);

    const auto changed = change(kAlicePassword, "new password 22", "new password 22");
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.json, (QJsonObject{{"result", "success"}}));
    EXPECT_EQ(get("/authentication/client/details", token).status, 200);
    // The clock has not moved, so this access token is refused because its session ended and not
    // because of its age.
    EXPECT_EQ(get("/authentication/client/details", text(other, "access_token").toStdString()).status, 401);
    EXPECT_EQ(post("/auth/login", {{"email", kAlice}, {"password", kAlicePassword}}).status, 401);
    EXPECT_EQ(post("/auth/login", {{"email", kAlice}, {"password", "new password 22"}}).status, 200);
}

TEST_F(AccountRoutes, APasswordChangeKeepsThePasswordAsSentAndRefusesTheSameOne) {
    const auto session = signIn();
    const auto token = text(session, "access_token").toStdString();
    // The new password is also sent as its confirmation, so a mismatch can never be the cause of a
    // refusal here.
    auto change = [&](const QString &from, const QString &to) {
        return post("/authentication/client/change-password",
                    {{"current_password", from}, {"new_password", to}, {"confirm_password", to}}, token);
    };

    const auto same = change(kAlicePassword, kAlicePassword);
    EXPECT_EQ(same.status, 422);
    // Comparing the full key list shows that the error is placed on new_password and on no other
    // field.
    EXPECT_EQ(same.json.value("errors").toObject().keys(), QStringList{"new_password"});
    EXPECT_FALSE(same.json.value("message").toString().isEmpty());

    // Blanks at the edges are part of the password.
    const QString spaced = QStringLiteral("  spaced password 7 ");
    // The new password has two blanks in front and one behind. Login must fail with the trimmed
    // form and succeed with the exact one, so trimming on either route would break this test.
    // Addresses are treated differently: sign-in accepts them with blanks around.
    ASSERT_EQ(change(kAlicePassword, spaced).status, 200);
    EXPECT_EQ(post("/auth/login", {{"email", kAlice}, {"password", spaced.trimmed()}}).status, 401);
    EXPECT_EQ(post("/auth/login", {{"email", kAlice}, {"password", spaced}}).status, 200);
}

} // namespace
} // namespace velmor::local_backend::testing
