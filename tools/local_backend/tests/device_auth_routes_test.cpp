/*
 * Exercises device sign-in over HTTP: a client asks for a code pair, a signed-in person approves
 * or denies the short user code, and the client polls with the long device code until it gets a
 * token or a final error. The helper class wraps these three steps, so the tests read as sequences
 * of newCode, decide and poll. The order of calls and the time between them decide the answers,
 * and the tests move time with advance(). The last test takes the other way in, where the control
 * endpoint decides for an account named by its e-mail address.
 */
#include "backend_fixture.h"

#include <QJsonDocument>
#include <QRegularExpression>

#include <set>

namespace velmor::local_backend::testing {
namespace {

using namespace std::chrono_literals;

// A missing key or a value that is not a string gives an empty text. The tables below rely on
// this: an empty expected error means the answer carries no error text.
QString text(const QJsonObject &object, const char *key) {
    return object.value(QLatin1String(key)).toString();
}

class DeviceAuthRoutes : public BackendFixture {
protected:
    // Posts a code request with valid defaults. Entries in `extra` replace defaults of the same
    // name, and `host` overrides the Host header, so a test can pose as a client that reached the
    // backend under another name.
    Reply requestCode(const QJsonObject &extra = {}, const std::string &host = {}) {
        QJsonObject body{{"client_id", kDeviceClientId}, {"scope", "client"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            body.insert(it.key(), it.value());
        }
        httplib::Client client("127.0.0.1", apiServer_->port());
        httplib::Headers headers;
        if (!host.empty()) {
            headers.emplace("Host", host);
        }
        return replyOf(client.Post(api("/oauth/device/code").c_str(), headers,
                                   QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(),
                                   "application/json"));
    }

    // A fresh code pair; fails the test when there is none.
    QJsonObject newCode(const QJsonObject &extra = {}) {
        const auto reply = requestCode(extra);
        // EXPECT rather than ASSERT, since ASSERT can only be used in functions that return void.
        // After a failure the caller goes on with whatever the reply held.
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json;
    }

    // One token request by the client. Polls count against the interval of their code, so callers
    // usually advance the time first.
    Reply poll(const QString &deviceCode, const QString &clientId = kDeviceClientId) {
        return post("/oauth/device/token", {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                            {"device_code", deviceCode},
                                            {"client_id", clientId}});
    }

    // The answer of a signed-in person to a user code. The deciding account follows from the
    // access token alone; the body does not name it.
    Reply decide(const QString &userCode, const QString &action, const std::string &accessToken) {
        return post("/v1/device-approvals", {{"user_code", userCode}, {"action", action}}, accessToken);
    }

    // Gives an empty string when the sign-in fails, which then shows up as a 401 in the request
    // that uses it.
    std::string accessTokenOf(const char *email, const char *password) {
        return text(signIn(email, password), "access_token").toStdString();
    }
};

TEST_F(DeviceAuthRoutes, ACodeAnswerCarriesWhatTheClientReads) {
    const auto reply = requestCode({{"device_name", "VelmorVPN on Linux (studio)"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The answer holds codes that lead to a token, so no cache may keep it.
    EXPECT_EQ(reply.headers.find("Cache-Control")->second, "no-store");
    const auto &code = reply.json;
    EXPECT_GE(text(code, "device_code").size(), 40);
    // Twenty consonants, without vowels, Y or digits, in two groups of four. Eight such letters
    // allow 20^8, about 25.6 billion, codes.
    const QRegularExpression shape(QStringLiteral("^[BCDFGHJKLMNPQRSTVWXZ]{4}-[BCDFGHJKLMNPQRSTVWXZ]{4}$"));
    EXPECT_TRUE(shape.match(text(code, "user_code")).hasMatch()) << text(code, "user_code").toStdString();
    EXPECT_EQ(text(code, "verification_uri"), "https://velmorvpn.example/device");
    EXPECT_EQ(text(code, "verification_uri_complete"),
              "https://velmorvpn.example/device?user_code=" + text(code, "user_code"));
    // Lifetime and first polling interval in seconds. The waits in the tests below are worked out
    // from these two numbers.
    EXPECT_EQ(code.value("expires_in").toInt(), 600);
    EXPECT_EQ(code.value("interval").toInt(), 5);

    // The page names the host the client reached when it is one of ours, and never another.
    const std::vector<std::pair<std::string, QString>> hosts = {
        {"beta.velmorvpn.example", "https://beta.velmorvpn.example/device"},
        {"BETA.velmorvpn.example:443", "https://beta.velmorvpn.example/device"},
        {"evil.example", "https://velmorvpn.example/device"},
        {"velmorvpn.example.evil.example", "https://velmorvpn.example/device"},
    };
    // The port is dropped and the name lowered, as the BETA case shows. The last host merely
    // starts with the site's name, so comparing beginnings would wrongly let it through.
    for (const auto &[host, page] : hosts) {
        SCOPED_TRACE(host);
        EXPECT_EQ(text(requestCode({}, host).json, "verification_uri"), page);
    }

    // Every code pair is its own.
    std::set<QString> userCodes;
    std::set<QString> deviceCodes;
    // Sets drop duplicates, so 50 entries after 50 requests mean that no code was repeated.
    for (int i = 0; i < 50; ++i) {
        const auto another = newCode();
        userCodes.insert(text(another, "user_code"));
        deviceCodes.insert(text(another, "device_code"));
        EXPECT_TRUE(shape.match(text(another, "user_code")).hasMatch());
    }
    EXPECT_EQ(userCodes.size(), 50u);
    EXPECT_EQ(deviceCodes.size(), 50u);
}

TEST_F(DeviceAuthRoutes, CodeRequestsAreCheckedBeforeACodeIsMade) {
    struct Case {
        const char *name;
        std::string body;
        int status;
        QString error;
    };
    // Exactly the longest name allowed. The refused case adds one "x" to make 65 characters.
    const std::string name64(64, 'n');
    const std::vector<Case> cases = {
        {"another client", R"({"client_id":"X","scope":"client"})", 400, "invalid_client"},
        {"no client", R"({"scope":"client"})", 400, "invalid_client"},
        {"empty client", R"({"client_id":"","scope":"client"})", 400, "invalid_client"},
        {"client id not a text", R"({"client_id":1,"scope":"client"})", 400, "invalid_client"},
        {"another scope", R"({"client_id":"T","scope":"admin"})", 400, "invalid_scope"},
        {"name too long", R"({"client_id":"T","device_name":")" + name64 + R"(x"})", 400, "invalid_request"},
        {"name with a control character", R"({"client_id":"T","device_name":"a\u0007b"})", 400, "invalid_request"},
        {"name with a right-to-left override", R"({"client_id":"T","device_name":"TV \u202Egnp.exe"})", 400,
         "invalid_request"},
        {"name with an isolate", R"({"client_id":"T","device_name":"\u2067TV\u2069"})", 400, "invalid_request"},
        {"name with a zero-width joiner", R"({"client_id":"T","device_name":"T\u200DV"})", 400, "invalid_request"},
        {"name with a tag character", R"({"client_id":"T","device_name":"TV\uDB40\uDC01"})", 400, "invalid_request"},
        {"name in Arabic is fine", R"({"client_id":"T","device_name":"\u062C\u0647\u0627\u0632"})", 200, {}},
        {"name not a text", R"({"client_id":"T","device_name":7})", 400, "invalid_request"},
        {"not JSON", R"({"client_id":)", 400, "invalid_request"},
        {"JSON but no object", R"(["T"])", 400, "invalid_request"},
        {"64 characters are fine", R"({"client_id":"T","device_name":")" + name64 + R"("})", 200, {}},
        {"no scope is fine", R"({"client_id":"T"})", 200, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Client client("127.0.0.1", apiServer_->port());
        // Posted as raw text, because requestCode builds its body from a QJsonObject and could not
        // send broken JSON or an array.
        const auto reply = replyOf(client.Post(api("/oauth/device/code").c_str(), c.body, "application/json"));
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(text(reply.json, "error"), c.error);
        // A device code must be present on success and absent from every refusal.
        EXPECT_EQ(reply.json.contains("device_code"), c.status == 200);
    }
}

TEST_F(DeviceAuthRoutes, PollingFollowsTheCodeUntilOneTokenSignsInTheApprover) {
    // The blanks around the name are there to be trimmed; the approval below reports it without
    // them.
    const auto code = newCode({{"device_name", "  Dave's laptop  "}});
    const auto deviceCode = text(code, "device_code");
    const auto alice = accessTokenOf(kAlice, kAlicePassword);

    struct Step {
        const char *name;
        std::chrono::milliseconds wait;
        int status;
        QString error; // empty: a token
    };
    // Each wait counts from the step before. The interval starts at 5 s and grows by 5 s with each
    // slow_down: the poll after 1 s raises it to 10 s, and the one after 8 s to 15 s. A wait of 15
    // s is then in time, and so is 13.5 s, which is 15 s less a tenth. The steps share one code,
    // so they cannot be reordered.
    const std::vector<Step> steps = {
        {"first poll one interval after the code", 5s, 400, "authorization_pending"},
        {"a second later is too soon", 1s, 400, "slow_down"},
        {"the interval is now 10 s: 8 s is too soon", 8s, 400, "slow_down"},
        {"15 s after a second slow-down is in time", 15s, 400, "authorization_pending"},
        {"within a tenth of the interval early is tolerated", 13500ms, 400, "authorization_pending"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        advance(step.wait);
        const auto reply = poll(deviceCode);
        EXPECT_EQ(reply.status, step.status) << reply.body;
        EXPECT_EQ(text(reply.json, "error"), step.error);
        EXPECT_FALSE(reply.json.contains("access_token"));
    }

    // Approved with the code as a person types it.
    const auto approval = decide(text(code, "user_code").toLower().remove('-').insert(2, "  "), "approve", alice);
    // The code was sent in lower case, without its dash and with two blanks inside, so BCDF-GHJK
    // would go out as "bc  dfghjk". Approval therefore has to normalise what a person types before
    // looking it up.
    ASSERT_EQ(approval.status, 200) << approval.body;
    EXPECT_EQ(text(approval.json, "result"), "approved");
    EXPECT_EQ(text(approval.json, "device_name"), "Dave's laptop");

    advance(1s); // an approved code answers at once, however soon
    const auto token = poll(deviceCode);
    ASSERT_EQ(token.status, 200) << token.body;
    EXPECT_EQ(text(token.json, "token_type"), "Bearer");
    EXPECT_EQ(token.json.value("expires_in").toInt(), 600);
    // The device gets a short-lived access token only and has to start over with a new code when
    // that ends.
    EXPECT_FALSE(token.json.contains("refresh_token"));
    const auto details = get("/authentication/client/details", text(token.json, "access_token").toStdString());
    ASSERT_EQ(details.status, 200) << details.body;
    EXPECT_EQ(text(details.json, "email"), kAlice);
    // The device gets a session of its own; the approver's token is not passed on.
    EXPECT_NE(text(token.json, "access_token").toStdString(), alice);

    // One token per code: the code is used up for polling and for approving.
    const auto again = poll(deviceCode);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(text(again.json, "error"), "invalid_grant");
    const auto reapproval = decide(text(code, "user_code"), "approve", alice);
    // A used code looks to an approver just like one that never existed.
    EXPECT_EQ(reapproval.status, 404);
    EXPECT_EQ(text(reapproval.json, "error"), "invalid_grant");
}

TEST_F(DeviceAuthRoutes, DeniedExpiredAndForeignPollsAreRefusedWithTheirErrors) {
    const auto alice = accessTokenOf(kAlice, kAlicePassword);
    const auto denied = newCode();
    const auto deniedAnswer = decide(text(denied, "user_code"), "deny", alice);
    ASSERT_EQ(deniedAnswer.status, 200) << deniedAnswer.body;
    EXPECT_EQ(text(deniedAnswer.json, "result"), "denied");
    // The field is left out altogether when no name was given, instead of being sent empty.
    EXPECT_FALSE(deniedAnswer.json.contains("device_name")); // none was given

    // Left undecided so that it can run out at the end of the test.
    const auto ageing = newCode();
    const auto approved = newCode();
    ASSERT_EQ(decide(text(approved, "user_code"), "approve", alice).status, 200);

    // One full interval, so that the first poll of a code is not answered with slow_down in place
    // of the error under test.
    advance(5s);
    struct Case {
        const char *name;
        QJsonObject body;
        QString error;
    };
    const QString grant = "urn:ietf:params:oauth:grant-type:device_code";
    // The wrong client and the wrong grant are tried on an approved code, the one case where a
    // missing check would hand out a token.
    const std::vector<Case> cases = {
        {"denied",
         {{"grant_type", grant}, {"device_code", text(denied, "device_code")}, {"client_id", "T"}},
         "access_denied"},
        {"unknown device code", {{"grant_type", grant}, {"device_code", "nope"}, {"client_id", "T"}}, "invalid_grant"},
        {"another client",
         {{"grant_type", grant}, {"device_code", text(approved, "device_code")}, {"client_id", "X"}},
         "invalid_client"},
        {"another grant",
         {{"grant_type", "password"}, {"device_code", text(approved, "device_code")}, {"client_id", "T"}},
         "unsupported_grant_type"},
        {"no device code", {{"grant_type", grant}, {"client_id", "T"}}, "invalid_request"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = post("/oauth/device/token", c.body);
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(text(reply.json, "error"), c.error);
    }
    // None of the refused polls used up the approved code.
    EXPECT_EQ(poll(text(approved, "device_code")).status, 200);

    const auto deniedAgain = decide(text(denied, "user_code"), "approve", alice);
    // A decision is final: approving after a denial is a conflict and does not reopen the code.
    EXPECT_EQ(deniedAgain.status, 409);
    EXPECT_EQ(text(deniedAgain.json, "error"), "access_denied");

    // At the end of its life the code answers expired, to the poll and to the approver.
    advance(595s);
    // 5 s and 595 s add up to the 600 s lifetime, so the code counts as expired from that very
    // second.
    const auto expired = poll(text(ageing, "device_code"));
    EXPECT_EQ(expired.status, 400);
    EXPECT_EQ(text(expired.json, "error"), "expired_token");
    // Expiry outranks the earlier decision: this code answered access_denied before.
    EXPECT_EQ(text(poll(text(denied, "device_code")).json, "error"), "expired_token");
    // Alice signs in anew because her first token is 600 seconds old by now, and a 401 would hide
    // the answer about the code.
    const auto late = decide(text(ageing, "user_code"), "approve", accessTokenOf(kAlice, kAlicePassword));
    EXPECT_EQ(late.status, 404);
    EXPECT_EQ(text(late.json, "error"), "expired_token");
}

TEST_F(DeviceAuthRoutes, OnlyASignedInAccountDecidesAndOnlyAWellFormedCode) {
    const auto code = newCode();
    const auto userCode = text(code, "user_code");
    const auto alice = accessTokenOf(kAlice, kAlicePassword);
    const auto ended = accessTokenOf(kDave, kDavePassword);
    // The token was valid once, so the case that uses it shows that signing out really ends a
    // session.
    ASSERT_EQ(post("/authentication/logout", {}, ended).status, 200);

    struct Case {
        const char *name;
        QString userCode;
        QString action;
        std::string token;
        int status;
        QString error;
    };
    // Apart from the codes under test the requests are well formed, so each refusal has a single
    // cause. left(8) cuts BCDF-GHJK to BCDF-GHJ, which is seven letters and the dash. The last
    // case switches to another code should the random one happen to equal its guess.
    const std::vector<Case> cases = {
        {"no token", userCode, "approve", {}, 401, {}},
        {"unknown token", userCode, "approve", "not-a-session", 401, {}},
        {"signed-out session", userCode, "approve", ended, 401, {}},
        {"seven letters", userCode.left(8), "approve", alice, 400, "invalid_request"},
        {"a vowel", "BCDF-GHJA", "approve", alice, 400, "invalid_request"},
        {"a digit", "BCDF-GHJ1", "approve", alice, 400, "invalid_request"},
        {"another action", userCode, "maybe", alice, 400, "invalid_request"},
        {"no such code", userCode == "BCDF-GHJK" ? "BCDF-GHJL" : "BCDF-GHJK", "approve", alice, 404, "invalid_grant"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = decide(c.userCode, c.action, c.token);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(text(reply.json, "error"), c.error);
    }
    // None of them decided the code.
    advance(5s);
    // Still pending after an approval was attempted in every case, so a refusal leaves the code as
    // it was.
    EXPECT_EQ(text(poll(text(code, "device_code")).json, "error"), "authorization_pending");
}

TEST_F(DeviceAuthRoutes, GuessingUserCodesIsCutOffForAWhile) {
    const auto code = newCode();
    const auto alice = accessTokenOf(kAlice, kAlicePassword);
    const auto dave = accessTokenOf(kDave, kDavePassword);
    // Well formed but certain to differ from the real code, so each try counts as a miss and not
    // as a malformed request.
    const auto wrong = text(code, "user_code") == "BCDF-GHJK" ? "BCDF-GHJL" : "BCDF-GHJK";
    // Every miss up to the limit still gets the plain 404; only the request after them is cut off.
    for (int i = 0; i < BackendState::userCodeAttempts; ++i) {
        ASSERT_EQ(decide(wrong, "approve", alice).status, 404);
    }
    // Even the right code is refused, with the wait until the oldest miss leaves the window, in
    // the header and in the body as every other limit of this backend says it.
    advance(1min);
    const auto cut = decide(text(code, "user_code"), "approve", alice);
    EXPECT_EQ(cut.status, 429);
    // The misses came before the one-minute step, so the oldest leaves the window one minute
    // sooner than its full length. With a window of 10 minutes, for example, the answer would be
    // 540 seconds.
    const auto wait = std::chrono::seconds(BackendState::userCodeAttemptWindow - 1min).count();
    // Asserted first, because the next line dereferences the result of find().
    ASSERT_TRUE(cut.headers.count("Retry-After")) << cut.body;
    EXPECT_EQ(cut.headers.find("Retry-After")->second, std::to_string(wait));
    EXPECT_EQ(cut.json.value("retry_after").toInteger(), wait);
    EXPECT_EQ(text(cut.json, "error"), "slow_down");
    // Another account is not held up, and the window passes.
    EXPECT_EQ(decide(wrong, "approve", dave).status, 404);
    // Together with the minute above this makes one full window, after which the old misses no
    // longer count.
    advance(BackendState::userCodeAttemptWindow - 1min);
    // A new code and a new sign-in, so that the age of the first ones cannot affect the result.
    const auto later = newCode();
    EXPECT_EQ(decide(text(later, "user_code"), "approve", accessTokenOf(kAlice, kAlicePassword)).status, 200);
}

TEST_F(DeviceAuthRoutes, ASocialSignInIsApprovedThroughTheControlEndpoint) {
    const auto code = newCode({{"device_name", "VelmorVPN on Linux"}});
    const auto userCode = text(code, "user_code");

    // The page the client opens shows the code, and never what else the query carried.
    httplib::Client client("127.0.0.1", apiServer_->port());
    const auto page = replyOf(client.Get(
        ("/device?user_code=" + userCode.toLower().toStdString() + "&provider=google&intent=signup").c_str()));
    ASSERT_EQ(page.status, 200);
    // The query carried the code in lower case and the page shows it in upper case, so it is
    // normalised here as well.
    EXPECT_NE(page.body.find(userCode.toStdString()), std::string::npos);
    EXPECT_NE(page.body.find("Google"), std::string::npos);
    // Decoded, the query holds <script> as the code and <b> as the provider. The page still
    // answers 200, and neither tag may appear in it as markup.
    const auto hostile = replyOf(client.Get("/device?user_code=%3Cscript%3E&provider=%3Cb%3E"));
    ASSERT_EQ(hostile.status, 200);
    EXPECT_EQ(hostile.body.find("<script"), std::string::npos);
    EXPECT_EQ(hostile.body.find("<b>"), std::string::npos);

    struct Case {
        const char *name;
        QJsonObject body;
        int status;
    };
    // A suspended account gets the same 404 as an unknown one. The bad code is paired with a good
    // address, so its 400 comes from the code alone.
    const std::vector<Case> refused = {
        {"unknown address", {{"email", "nobody@example.test"}, {"user_code", userCode}, {"action", "approve"}}, 404},
        {"suspended account", {{"email", "carol@example.test"}, {"user_code", userCode}, {"action", "approve"}}, 404},
        {"no address", {{"user_code", userCode}, {"action", "approve"}}, 404},
        {"bad code", {{"email", kDave}, {"user_code", "BCDF"}, {"action", "approve"}}, 400},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(controlPost("/control/device-approvals", c.body).status, c.status);
    }

    // No access token is involved here: the e-mail address in the body picks the account. That
    // this succeeds also shows that the four refusals left the code undecided.
    const auto approval =
        controlPost("/control/device-approvals", {{"email", kDave}, {"user_code", userCode}, {"action", "approve"}});
    ASSERT_EQ(approval.status, 200) << approval.body;
    EXPECT_EQ(text(approval.json, "device_name"), "VelmorVPN on Linux");
    advance(5s);
    const auto token = poll(text(code, "device_code"));
    ASSERT_EQ(token.status, 200) << token.body;
    const auto details = get("/authentication/client/details", text(token.json, "access_token").toStdString());
    // The token belongs to the account named in the control request, since nobody signed in with a
    // password in this test.
    EXPECT_EQ(text(details.json, "email"), kDave);

    // Denial in the browser reaches the poll the same way.
    const auto other = newCode();
    ASSERT_EQ(controlPost("/control/device-approvals",
                          {{"email", kAlice}, {"user_code", text(other, "user_code")}, {"action", "deny"}})
                  .status,
              200);
    advance(5s);
    // The client cannot tell which endpoint the denial came through; the error is the one that
    // follows a denial by a signed-in person.
    EXPECT_EQ(text(poll(text(other, "device_code")).json, "error"), "access_denied");
}

} // namespace
} // namespace velmor::local_backend::testing
