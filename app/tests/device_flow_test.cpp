/*
 * Checks the device sign-in client from its pure readers up to whole requests against a loopback
 * backend. The reader tests pass text or JSON straight in; the fixture tests install an answer on
 * the server, run one service call to its end on real I/O, then look at the outcome and the
 * recorded request body. Failures are flattened to one line of text, so a table row can state an
 * expected exception as a plain string beside "success". An answer has to be installed before the
 * call that needs it.
 */
#include "blocs/device_auth/device_flow_auth_service.h"

#include "api/core/api.h"
#include "support/device_flow_backend.h"
#include "util/json_errors.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::authorizationBody;
using testing::bodyOf;
using testing::jsonAnswer;
using testing::kRealIo;
using testing::LoopbackResponse;
using testing::RecordedRequest;
using testing::runToEnd;

const std::string kCodePath = "/api/oauth/device/code";
const std::string kTokenPath = "/api/oauth/device/token";
const std::string kApprovalPath = "/api/v1/device-approvals";

// What a call ended with, in one line.
std::string outcomeOf(const std::exception_ptr &error) {
    // Rethrowing a null exception_ptr is undefined behaviour, so "no error" has to be answered
    // before the try.
    if (!error) {
        return "success";
    }
    // Handlers are tried from top to bottom, so std::exception stays last: placed earlier, it
    // would catch the specific errors that derive from it, and their kind or status would be lost.
    try {
        std::rethrow_exception(error);
    } catch (const DeviceFlowException &e) {
        return e.toString().toStdString();
    } catch (const ApiError &e) {
        return "ApiError " + std::to_string(e.statusCode());
    } catch (const FormatError &e) {
        return std::string("FormatError ") + e.what();
    } catch (const std::exception &e) {
        return std::string("other ") + e.what();
    }
}

template<typename T>
std::string outcomeOfCall(runtime::Task<T> call) {
    try {
        runToEnd(std::move(call), kRealIo);
    } catch (...) {
        return outcomeOf(std::current_exception());
    }
    return "success";
}

class DeviceFlowTest : public testing::DeviceFlowBackendTest {
protected:
    // Builds a new service for each use, so no row inherits object state from the one before.
    DeviceFlowAuthService service() { return DeviceFlowAuthService(api, QStringLiteral("L")); }
};

// Spaces, tabs and hyphens are dropped wherever they stand, letters are raised to upper case, and
// what remains must be exactly eight letters of the alphabet, regrouped as four, hyphen, four. So
// "  b c d f\t-g-h-j-k  " becomes BCDFGHJK and then BCDF-GHJK. Other characters are not skipped:
// "BCDF.GHJK" holds eight good letters, yet the dot makes it nullopt.
TEST(DeviceUserCode, NormalisesOnlyEightLettersOfTheAlphabet) {
    const std::vector<std::pair<QString, std::optional<QString>>> cases = {
        {"bcdf-ghjk", "BCDF-GHJK"},  {"BCDF GHJK", "BCDF-GHJK"}, {"  b c d f\t-g-h-j-k  ", "BCDF-GHJK"},
        {"BCDFGHJK", "BCDF-GHJK"},   {"BCDFGHJ", std::nullopt}, // 7 letters
        {"BCDFGHJKL", std::nullopt},                            // 9
        {"ABCDEFGH", std::nullopt},                             // vowels
        {"BCDF.GHJK", std::nullopt},                            // a dot
        {"BCDF1GHJ", std::nullopt},                             // a digit
        {"BCDFGHJY", std::nullopt},                             // Y is not in the alphabet
        {"", std::nullopt},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(normalizeDeviceUserCode(text), expected) << text.toStdString();
    }
}

// The match is case-sensitive and does not throw on odd input: "SLOW_DOWN", an empty text and a
// missing one come back as unknown, so a caller gets an enum value in those cases too.
TEST(DeviceFlowErrors, ReadFromTheWireExactly) {
    const std::vector<std::pair<std::optional<QString>, DeviceFlowError>> cases = {
        {"authorization_pending", DeviceFlowError::authorizationPending},
        {"slow_down", DeviceFlowError::slowDown},
        {"expired_token", DeviceFlowError::expiredToken},
        {"access_denied", DeviceFlowError::accessDenied},
        {"invalid_grant", DeviceFlowError::invalidGrant},
        {"SLOW_DOWN", DeviceFlowError::unknown},
        {"unknown", DeviceFlowError::unknown},
        {"", DeviceFlowError::unknown},
        {std::nullopt, DeviceFlowError::unknown},
    };
    for (const auto &[wire, expected] : cases) {
        EXPECT_EQ(deviceFlowErrorFromWire(wire), expected) << wire.value_or("(none)").toStdString();
    }
    EXPECT_EQ(toString(DeviceFlowError::slowDown), QStringLiteral("DeviceFlowError.slowDown"));
    EXPECT_EQ(DeviceFlowException(DeviceFlowError::accessDenied, 400).toString(),
              QStringLiteral("DeviceFlowException(accessDenied, 400)"));
    EXPECT_EQ(toString(DeviceApprovalDecision::deny), QStringLiteral("DeviceApprovalDecision.deny"));
}

// A row starts from a complete body, overwrites the keys in changes, then drops those in removed.
// Rows that fail carry 0s for both durations, which are then not compared.
TEST(DeviceAuthorizationReader, TakesTrimmedTextsAndWholeSeconds) {
    struct Case {
        const char *name;
        QJsonObject changes;
        QStringList removed;
        std::string outcome;
        std::chrono::seconds expiresIn;
        std::chrono::seconds interval;
    };
    // A fraction is cut, not rounded: 2.9 gives 2 s. An interval of zero, below zero or not
    // numeric falls back to 5 s, and a missing lifetime to 600 s. The upper bound has to apply
    // before the conversion to an integer, because casting a double such as 1e300 to an integer
    // type is undefined in C++.
    const std::vector<Case> cases = {
        {"as sent", {}, {}, "success", 600s, 5s},
        {"interval as text", {{"interval", "7"}}, {}, "success", 600s, 7s},
        {"interval with a fraction", {{"interval", 2.9}}, {}, "success", 600s, 2s},
        {"interval zero", {{"interval", 0}}, {}, "success", 600s, 5s},
        {"interval negative", {{"interval", -1}}, {}, "success", 600s, 5s},
        {"interval not a number", {{"interval", "abc"}}, {}, "success", 600s, 5s},
        {"lifetime given", {{"expires_in", 900}}, {}, "success", 900s, 5s},
        {"lifetime missing", {}, {"expires_in"}, "success", 600s, 5s},
        // The backend's numbers are bounded: a minute between polls, an hour of life.
        {"interval of a minute", {{"interval", 60}}, {}, "success", 600s, 60s},
        {"interval past a minute", {{"interval", 61}}, {}, "success", 600s, 60s},
        {"interval beyond any clock", {{"interval", 1e300}}, {}, "success", 600s, 60s},
        {"interval as a long text", {{"interval", "9223372036854775807"}}, {}, "success", 600s, 60s},
        {"lifetime of an hour", {{"expires_in", 3600}}, {}, "success", 3600s, 5s},
        {"lifetime past an hour", {{"expires_in", 3601}}, {}, "success", 3600s, 5s},
        {"lifetime beyond any clock", {{"expires_in", 1e300}}, {}, "success", 3600s, 5s},
        {"lifetime as a long text", {{"expires_in", "99999999999999"}}, {}, "success", 3600s, 5s},
        {"no complete page",
         {},
         {"verification_uri_complete"},
         "FormatError Device authorization has no verification_uri_complete",
         0s,
         0s},
        {"blank user code", {{"user_code", "   "}}, {}, "FormatError Device authorization has no user_code", 0s, 0s},
        {"device code not a text",
         {{"device_code", 12}},
         {},
         "FormatError Device authorization has no device_code",
         0s,
         0s},
        {"first missing key named",
         {},
         {"verification_uri", "device_code"},
         "FormatError Device authorization has no device_code",
         0s,
         0s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject json = authorizationBody();
        // insert replaces an existing key, so the padded code goes in before the row's changes;
        // otherwise it would overwrite the blank one of the "blank user code" row.
        json.insert("user_code", " BCDF-GHJK ");
        for (auto it = c.changes.begin(); it != c.changes.end(); ++it) {
            json.insert(it.key(), it.value());
        }
        for (const QString &key : c.removed) {
            json.remove(key);
        }
        std::optional<DeviceAuthorization> read;
        std::string outcome = "success";
        try {
            read = DeviceAuthorization::fromJson(json);
        } catch (...) {
            outcome = outcomeOf(std::current_exception());
        }
        ASSERT_EQ(outcome, c.outcome);
        if (read) {
            EXPECT_EQ(read->userCode, QStringLiteral("BCDF-GHJK"));
            EXPECT_EQ(read->expiresIn, c.expiresIn);
            EXPECT_EQ(read->interval, c.interval);
        }
    }
}

// Stricter about numbers than the authorization reader: a lifetime sent as the text "3600" is
// ignored here, while an interval sent as "7" is accepted there. An absent or empty token type
// becomes Bearer, but an absent, empty or non-text token is an error.
TEST(DeviceTokenReader, NeedsOnlyAnAccessToken) {
    struct Case {
        const char *name;
        QJsonObject json;
        std::string outcome;
        QString tokenType;
        std::optional<std::chrono::seconds> expiresIn;
    };
    const std::vector<Case> cases = {
        {"only the token", {{"access_token", "t"}}, "success", "Bearer", std::nullopt},
        {"all of it", {{"access_token", "t"}, {"token_type", "MAC"}, {"expires_in", 3600.7}}, "success", "MAC", 3600s},
        {"lifetime as text", {{"access_token", "t"}, {"expires_in", "3600"}}, "success", "Bearer", std::nullopt},
        {"empty type", {{"access_token", "t"}, {"token_type", ""}}, "success", "Bearer", std::nullopt},
        {"empty token", {{"access_token", ""}}, "FormatError Device token response has no access token", {}, {}},
        {"token not a text", {{"access_token", 5}}, "FormatError Device token response has no access token", {}, {}},
        {"nothing", {}, "FormatError Device token response has no access token", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<DeviceFlowToken> read;
        std::string outcome = "success";
        try {
            read = DeviceFlowToken::fromJson(c.json);
        } catch (...) {
            outcome = outcomeOf(std::current_exception());
        }
        ASSERT_EQ(outcome, c.outcome);
        if (read) {
            EXPECT_EQ(read->tokenType, c.tokenType);
            EXPECT_EQ(read->expiresIn, c.expiresIn);
        }
    }
}

TEST_F(DeviceFlowTest, CodeRequestSendsTheClientAndACutDeviceName) {
    server.on(kCodePath, [](const RecordedRequest &) { return jsonAnswer(200, authorizationBody()); });
    // 63 letters and an emoji (two UTF-16 units) across the 64th place: cut before the emoji.
    const QString emojiAcross = QString(63, QLatin1Char('a')) + QString::fromUtf8("\xF0\x9F\x98\x80") + "b";
    // The third element is the device_name expected in the body, nullopt when the key must be left
    // out. The emoji would take units 64 and 65, so a plain cut at 64 would send a lone surrogate.
    const std::vector<std::tuple<const char *, std::optional<QString>, std::optional<QString>>> cases = {
        {"none", std::nullopt, std::nullopt},
        {"blanks only", QStringLiteral("   "), std::nullopt},
        {"trimmed", QStringLiteral("  Ada's laptop "), QStringLiteral("Ada's laptop")},
        {"70 characters", QString(70, QLatin1Char('x')), QString(64, QLatin1Char('x'))},
        {"never half a character", emojiAcross, QString(63, QLatin1Char('a'))},
    };
    for (const auto &[name, deviceName, sent] : cases) {
        SCOPED_TRACE(name);
        // Requests pile up over the rows, so the count is taken first to show that one call sends
        // exactly one request.
        const std::size_t before = requestsTo(kCodePath).size();
        // The temporary service lives to the end of this full expression, so it is still there
        // while runToEnd drives the task. A task kept in a variable and run in a later statement
        // would outlive its service.
        const DeviceAuthorization answer = runToEnd(service().requestCode(deviceName), kRealIo);
        EXPECT_EQ(answer.deviceCode, QStringLiteral("device-1"));
        const auto requests = requestsTo(kCodePath);
        ASSERT_EQ(requests.size(), before + 1);
        const QJsonObject body = bodyOf(requests.back());
        EXPECT_EQ(requests.back().method, "POST");
        EXPECT_EQ(body.value("client_id").toString(), QStringLiteral("L"));
        EXPECT_EQ(body.value("scope").toString(), QStringLiteral("client"));
        // toString() on a missing key returns an empty string, so presence is checked by itself to
        // tell an omitted name from an empty one.
        EXPECT_EQ(body.contains("device_name"), sent.has_value());
        if (sent) {
            EXPECT_EQ(body.value("device_name").toString(), *sent);
        }
    }
}

// The status is judged before the body. 200 is read as a token, 429 means slowDown even when the
// body says authorization_pending, and the other 4xx rows take their kind from "error" or
// "reason", with unknown for an unlisted word or a missing body. A 503 carrying slow_down still
// ends as ApiError, as does a 202 carrying a token.
TEST_F(DeviceFlowTest, PollSendsTheGrantAndMapsRefusals) {
    struct Case {
        const char *name;
        LoopbackResponse answer;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"token", jsonAnswer(200, {{"access_token", "t"}}), "success"},
        {"pending", jsonAnswer(400, {{"error", "authorization_pending"}}),
         "DeviceFlowException(authorizationPending, 400)"},
        {"slow down", jsonAnswer(400, {{"error", "slow_down"}}), "DeviceFlowException(slowDown, 400)"},
        {"429 whatever it says", jsonAnswer(429, {{"error", "authorization_pending"}}),
         "DeviceFlowException(slowDown, 429)"},
        {"expired", jsonAnswer(400, {{"error", "expired_token"}}), "DeviceFlowException(expiredToken, 400)"},
        {"denied", jsonAnswer(403, {{"error", "access_denied"}}), "DeviceFlowException(accessDenied, 403)"},
        {"invalid grant as reason", jsonAnswer(400, {{"reason", "invalid_grant"}}),
         "DeviceFlowException(invalidGrant, 400)"},
        {"other error text", jsonAnswer(400, {{"error", "invalid_client"}}), "DeviceFlowException(unknown, 400)"},
        {"no body", LoopbackResponse{401, "", "text/plain"}, "DeviceFlowException(unknown, 401)"},
        {"server error", jsonAnswer(503, {{"error", "slow_down"}}), "ApiError 503"},
        {"a 2xx that is not 200", jsonAnswer(202, {{"access_token", "t"}}), "ApiError 202"},
        {"token missing", jsonAnswer(200, {{"token_type", "Bearer"}}),
         "FormatError Device token response has no access token"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Installing an answer for the same path again takes the place of the previous row's. The
        // init-capture copies the answer, so the handler does not depend on the loop variable.
        server.on(kTokenPath, [answer = c.answer](const RecordedRequest &) { return answer; });
        EXPECT_EQ(outcomeOfCall(service().pollToken(QStringLiteral("device-1"))), c.outcome);
        const QJsonObject body = bodyOf(requestsTo(kTokenPath).back());
        EXPECT_EQ(body.value("grant_type").toString(), QStringLiteral("urn:ietf:params:oauth:grant-type:device_code"));
        EXPECT_EQ(body.value("device_code").toString(), QStringLiteral("device-1"));
        EXPECT_EQ(body.value("client_id").toString(), QStringLiteral("L"));
    }
}

// Unlike polling, which refuses a 202, a decision succeeds on 201 and 204 too. The name in the
// answer is optional: it is trimmed, and a blank one, a missing one or an empty body gives nullopt
// without an error. A 404 becomes DeviceFlowException(unknown, 404) because "not_found" is not one
// of the known wire words.
TEST_F(DeviceFlowTest, ApprovalSendsTheDecisionAndTakesAny2xx) {
    struct Case {
        const char *name;
        DeviceApprovalDecision decision;
        LoopbackResponse answer;
        std::string outcome;
        std::optional<QString> deviceName;
    };
    const std::vector<Case> cases = {
        {"named", DeviceApprovalDecision::approve, jsonAnswer(200, {{"device_name", "  Living room TV "}}), "success",
         "Living room TV"},
        {"no name", DeviceApprovalDecision::deny, jsonAnswer(200, {{"status", "denied"}}), "success", std::nullopt},
        {"blank name", DeviceApprovalDecision::approve, jsonAnswer(200, {{"device_name", "  "}}), "success",
         std::nullopt},
        {"created", DeviceApprovalDecision::approve, jsonAnswer(201, {{"device_name", "TV"}}), "success", "TV"},
        {"no content", DeviceApprovalDecision::approve, LoopbackResponse{204, "", "text/plain"}, "success",
         std::nullopt},
        {"unknown code", DeviceApprovalDecision::approve, jsonAnswer(404, {{"error", "not_found"}}),
         "DeviceFlowException(unknown, 404)", std::nullopt},
        {"server error", DeviceApprovalDecision::approve, jsonAnswer(500, {{"device_name", "TV"}}), "ApiError 500",
         std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.on(kApprovalPath, [answer = c.answer](const RecordedRequest &) { return answer; });
        // Declared outside the try so that it stays nullopt when the call throws, which is what
        // the failing rows expect.
        std::optional<QString> name;
        std::string outcome = "success";
        try {
            name = runToEnd(DeviceFlowAuthService(api, QString()).decide(QStringLiteral("BCDF-GHJK"), c.decision),
                            kRealIo);
        } catch (...) {
            outcome = outcomeOf(std::current_exception());
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(name, c.deviceName);
        const QJsonObject body = bodyOf(requestsTo(kApprovalPath).back());
        // Compares the whole object, so an additional key such as client_id would fail here as
        // well as a wrong value.
        EXPECT_EQ(body, (QJsonObject{{"user_code", "BCDF-GHJK"}, {"action", deviceApprovalDecisionName(c.decision)}}));
    }
}

} // namespace
} // namespace velmor
