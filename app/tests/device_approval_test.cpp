/*
 * Checks how a user code typed into a form approves or denies a sign-in waiting on another device.
 * The input formatter and the mapping from errors to texts are tested as plain functions on tables
 * of cases. The model that sends the decision runs against a loopback server with prepared
 * answers; each test drives its task and then compares the recorded requests and the model's
 * state. That state separates a running decision, an outcome and a problem, and a closed model
 * must take on neither of the last two.
 */
#include "blocs/device_auth/device_approval.h"

#include "api/core/api.h"
#include "l10n/app_localizations.h"
#include "l10n/app_localizations_support.h"
#include "support/device_flow_backend.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

using testing::AnswerGate;
using testing::bodyOf;
using testing::jsonAnswer;
using testing::kRealIo;
using testing::LoopbackResponse;
using testing::RecordedRequest;
using testing::runToEnd;
using testing::Started;

// Used both to install the answer and to count the requests that arrived, so the two cannot drift
// apart.
const std::string kApprovalPath = "/api/v1/device-approvals";

// Letters are made upper case, everything that cannot occur in a code is dropped, and the dash is
// put in only once a fifth letter follows. "bcdf ghjk lmnp" therefore stops after eight letters as
// "BCDF-GHJK", while "bcdf" gets no dash. In "a1bYc-d" only b, c and d remain, too few for a dash.
TEST(DeviceUserCodeInput, KeepsOnlyCodeLettersWithTheDash) {
    const std::vector<std::pair<QString, QString>> cases = {
        {"bcdfg", "BCDF-G"},
        {"bcdf ghjk lmnp", "BCDF-GHJK"},
        {"bcdf", "BCDF"},
        {"BCDFG", "BCDF-G"}, // the hyphen deleted alone comes back
        {"a1bYc-d", "BCD"},  // vowels, Y and digits are dropped as typed
        {"", ""},
    };
    for (const auto &[typed, shown] : cases) {
        EXPECT_EQ(formatDeviceUserCodeInput(typed), shown) << typed.toStdString();
        // The shown text may already hold the dash, so this second pass proves that it is neither
        // counted as a letter nor doubled.
        EXPECT_EQ(formatDeviceUserCodeInput(shown), shown) << "formatting is stable";
    }
}

// The text depends on the error and the HTTP status together, so neither is enough alone.
// accessDenied gives three texts, for 401, 404 and 409, and slowDown means a rejected code with
// 400 but too many tries with 429.
TEST(DeviceApprovalErrors, FirstMatchingRowWins) {
    const auto english = lookupAppLocalizations(AppLocale(QStringLiteral("en")));
    const QString expired = QStringLiteral("This code has expired or was already used. Get a new code on the device.");
    const QString rejected = QStringLiteral("That code was not accepted. Check it against the device.");
    const std::vector<std::tuple<DeviceFlowError, int, QString>> cases = {
        {DeviceFlowError::accessDenied, 401, "Your session ended. Sign in again, then approve the device."},
        {DeviceFlowError::accessDenied, 404, expired},
        {DeviceFlowError::expiredToken, 400, expired},
        {DeviceFlowError::invalidGrant, 400, expired},
        {DeviceFlowError::accessDenied, 409, "This sign-in was already denied."},
        {DeviceFlowError::authorizationPending, 400, rejected},
        {DeviceFlowError::slowDown, 400, rejected},
        {DeviceFlowError::slowDown, 429, "Too many codes were tried. Try again later."},
        {DeviceFlowError::unknown, 400, rejected},
    };
    for (const auto &[error, status, text] : cases) {
        EXPECT_EQ(deviceApprovalMessageFor(*english, DeviceFlowException(error, status)), text)
            << deviceFlowErrorName(error).toStdString() << " " << status;
    }
    // The backend's wait, in whole minutes rounded up.
    const std::vector<std::pair<std::chrono::seconds, QString>> waits = {
        {std::chrono::seconds(1), "Too many codes were tried. Try again in 1 minute."},
        {std::chrono::seconds(60), "Too many codes were tried. Try again in 1 minute."},
        {std::chrono::seconds(61), "Too many codes were tried. Try again in 2 minutes."},
        {std::chrono::seconds(600), "Too many codes were tried. Try again in 10 minutes."},
    };
    for (const auto &[wait, text] : waits) {
        // The third argument is the wait sent by the backend. 60 s is still 1 minute and 61 s
        // already 2, so the user is never told to come back too early. Without a wait, the table
        // above expects "later".
        EXPECT_EQ(deviceApprovalMessageFor(*english, DeviceFlowException(DeviceFlowError::slowDown, 429, wait)), text)
            << wait.count();
    }
    // An error that is no DeviceFlowException, here a plain 503, counts as a connection problem.
    EXPECT_EQ(deviceApprovalProblemFor(std::make_exception_ptr(ApiError(503))), DeviceApprovalProblem::network);
    EXPECT_EQ(deviceApprovalProblemText(*english, DeviceApprovalProblem::network),
              QStringLiteral("Couldn't reach VelmorVPN. Check your connection."));
    EXPECT_EQ(deviceApprovalProblemText(*english, DeviceApprovalProblem::codeMissing),
              QStringLiteral("Enter the 8-letter code shown on the device."));
}

class DeviceApprovalModelTest : public testing::DeviceFlowBackendTest {
protected:
    void SetUp() override {
        DeviceFlowBackendTest::SetUp();
        // Made after the base's SetUp, because the model takes its api from there.
        model = std::make_shared<DeviceApprovalModel>(api);
    }

    void TearDown() override {
        // The model is closed before the base takes the backend down, so nothing of it is still
        // active by then.
        model->close();
        DeviceFlowBackendTest::TearDown();
    }

    std::shared_ptr<DeviceApprovalModel> model;
};

// Each case makes one decision and checks both sides: what reached the server and what the model
// shows afterwards. An outcome and a problem exclude each other in every case.
TEST_F(DeviceApprovalModelTest, SendsOneDecisionAndShowsWhatCameOfIt) {
    struct Case {
        const char *name;
        QString field;
        DeviceApprovalDecision decision;
        LoopbackResponse answer;
        // False means that the model must refuse the input itself. The seven-letter case has a 200
        // answer ready, so a request sent by mistake would show up as an approval.
        bool sent;
        std::optional<DeviceApprovalOutcome> outcome;
        std::optional<QString> deviceName;
        std::optional<DeviceApprovalProblem> problem;
        // The default lets the cases without a wait leave it out. Of the two 429 cases, only the
        // one with retry_after in its body expects a value, 240 s.
        std::optional<std::chrono::seconds> retryAfter = std::nullopt;
    };
    using O = DeviceApprovalOutcome;
    using P = DeviceApprovalProblem;
    const auto approve = DeviceApprovalDecision::approve;
    const std::vector<Case> cases = {
        {"approved with a name", "bcdf ghjk", approve, jsonAnswer(200, {{"device_name", " Living room TV "}}), true,
         O::approved, "Living room TV", std::nullopt},
        {"denied", "BCDF-GHJK", DeviceApprovalDecision::deny, LoopbackResponse{204, "", "text/plain"}, true, O::denied,
         std::nullopt, std::nullopt},
        {"seven letters", "BCDF-GHJ", approve, jsonAnswer(200, {}), false, std::nullopt, std::nullopt, P::codeMissing},
        {"code gone", "BCDF-GHJK", approve, jsonAnswer(404, {{"error", "not_found"}}), true, std::nullopt, std::nullopt,
         P::codeExpired},
        {"expired", "BCDF-GHJK", approve, jsonAnswer(400, {{"error", "expired_token"}}), true, std::nullopt,
         std::nullopt, P::codeExpired},
        {"too many tries", "BCDF-GHJK", approve, jsonAnswer(429, {}), true, std::nullopt, std::nullopt,
         P::tooManyCodes},
        {"too many tries with the wait", "BCDF-GHJK", approve,
         jsonAnswer(429, {{"type", "about:blank"}, {"error", "slow_down"}, {"retry_after", 240}}), true, std::nullopt,
         std::nullopt, P::tooManyCodes, std::chrono::seconds(240)},
        {"server error", "BCDF-GHJK", approve, jsonAnswer(500, {}), true, std::nullopt, std::nullopt, P::network},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        model->close();
        // A new model for each case, so that no outcome or problem is carried over from the one
        // before.
        model = std::make_shared<DeviceApprovalModel>(api);
        server.on(kApprovalPath, [answer = c.answer](const RecordedRequest &) { return answer; });
        // The server keeps the requests of all rounds, so each round compares with the count it
        // started from.
        const std::size_t before = requestsTo(kApprovalPath).size();
        runToEnd(model->decide(c.field, c.decision), kRealIo);

        const auto requests = requestsTo(kApprovalPath);
        ASSERT_EQ(requests.size(), before + (c.sent ? 1 : 0));
        if (c.sent) {
            // The code is sent in its normal form even if it was typed differently: the first case
            // enters "bcdf ghjk".
            EXPECT_EQ(bodyOf(requests.back()),
                      (QJsonObject{{"user_code", "BCDF-GHJK"}, {"action", deviceApprovalDecisionName(c.decision)}}));
        }
        // The decision is set only while a request runs, so it must be empty again after success
        // and failure alike.
        EXPECT_EQ(model->state().decision, std::nullopt);
        EXPECT_EQ(model->state().outcome, c.outcome);
        // The backend's name arrives with spaces around it and is shown trimmed. A denial answers
        // 204 without a body and so has no name.
        EXPECT_EQ(model->state().deviceName, c.deviceName);
        EXPECT_EQ(model->state().problem, c.problem);
        EXPECT_EQ(model->state().retryAfter, c.retryAfter);
    }
}

// The gate holds the server's answer back, which gives the test time for a second press and for
// closing the form while the request is still open.
TEST_F(DeviceApprovalModelTest, AClosedFormKeepsNoResult) {
    auto gate = std::make_shared<AnswerGate>();
    server.on(kApprovalPath, [gate](const RecordedRequest &) {
        gate->wait();
        return jsonAnswer(200, {{"device_name", "TV"}});
    });
    Started<void> decision(model->decide(QStringLiteral("BCDF-GHJK"), DeviceApprovalDecision::approve));
    // Waits until the request has reached the server. Closing earlier could end the decision
    // before anything was sent, and the test would prove nothing.
    ASSERT_TRUE(testing::driveUntil([&] { return gate->entered(); }, kRealIo));
    EXPECT_EQ(model->state().decision, DeviceApprovalDecision::approve) << "the form waits";
    // A second press while one runs sends nothing.
    runToEnd(model->decide(QStringLiteral("BCDF-GHJK"), DeviceApprovalDecision::deny), kRealIo);
    // The order matters: the model is closed first and the gate opened after it, so the successful
    // answer meets a closed form.
    model->close();
    gate->open();
    ASSERT_TRUE(testing::driveUntil([&] { return decision.done(); }, kRealIo));
    EXPECT_EQ(requestsTo(kApprovalPath).size(), 1u);
    EXPECT_EQ(model->state().outcome, std::nullopt);
    EXPECT_EQ(model->state().problem, std::nullopt);
}

} // namespace
} // namespace velmor
