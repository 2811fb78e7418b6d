/*
 * Runs the device-code sign-in in two halves against a scripted backend, with waits taken on the
 * test scheduler's clock. The first half drives a TvCodeSignInCubit: it asks for a code, publishes
 * waiting, sleeps and polls in turn, and hands a token with an account revision to a commit that
 * is only recorded here. The second half gives such tokens to a real AuthCubit and looks at what
 * was stored, what was refused and how the revision moved. The last test joins both. Where an
 * answer has to arrive late, a gate holds it in the server's handler until the test has stopped,
 * restarted or signed out.
 */
#include "blocs/device_auth/tv_code_sign_in_cubit.h"

#include "api/core/api.h"
#include "blocs/auth/auth_cubit.h"
#include "blocs/device_auth/desktop_social_auth.h"
#include "blocs/servers/servers_cubit.h"
#include "support/device_flow_backend.h"
#include "support/no_fingerprint.h"
#include "testing/test_driver.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmor {

// Sets what a running sign-in would hold, without running one.
struct AuthCubitTestAccess {
    // Nothing here clears the flag again, so a test that sets it needs a fresh AuthCubit
    // afterwards.
    static void setSignInBusy(AuthCubit &cubit, bool busy) { cubit.signInBusy_ = busy; }
};

namespace {

using namespace std::chrono_literals;
using runtime::Task;
using testing::AnswerGate;
using testing::authorizationBody;
using testing::bodyOf;
using testing::jsonAnswer;
using testing::kRealIo;
using testing::LoopbackResponse;
using testing::RecordedRequest;
using testing::runToEnd;
using testing::ScriptedAnswers;
using testing::Started;

// The backend paths double as filters for the recorded requests, so handlers and request counts
// must use the same constants.
const std::string kCodePath = "/api/oauth/device/code";
const std::string kTokenPath = "/api/oauth/device/token";
const std::string kDetailsPath = "/api/authentication/client/details";
const QString kEmail = QStringLiteral("ada@example.com");

// The status can differ from the default because the same error word may come with another one: a
// 429 with "authorization_pending" has to slow the polling down.
LoopbackResponse refusal(const char *error, int status = 400) {
    return jsonAnswer(status, {{"error", error}});
}

// Carries neither a lifetime nor a refresh token, so a run that succeeds with it shows that both
// may be absent.
LoopbackResponse tokenAnswer(const QString &token = QStringLiteral("device-token")) {
    return jsonAnswer(200, {{"access_token", token}, {"token_type", "Bearer"}});
}

// Drops repeats of nothing: two equal statuses in a row stay two entries, so a state published
// twice fails the comparison.
std::vector<TvCodeSignInStatus> statusesOf(const std::vector<TvCodeSignInState> &states) {
    std::vector<TvCodeSignInStatus> statuses;
    for (const auto &state : states) {
        statuses.push_back(state.status);
    }
    return statuses;
}

// Holds a sign-in run with its surroundings replaced: the commit and the waits are written to
// lists, and the revision is a plain number the test can change. The callbacks capture the
// fixture, so the cubit has to be closed before the fixture's members go.
class TvCodeSignInTest : public testing::DeviceFlowBackendTest {
protected:
    // The subscription goes first so that closing the cubit can add nothing to the published list.
    // The cubit is null in a test that made none, and may already have been closed by the test's
    // own loop, so a second close has to be harmless.
    void TearDown() override {
        subscription.cancel();
        if (cubit) {
            cubit->close();
        }
        cubit.reset();
        DeviceFlowBackendTest::TearDown();
    }

    // A run whose commit is recorded (and fails with `commitFailure` when set).
    std::shared_ptr<TvCodeSignInCubit> makeCubit() {
        // The call is recorded before the failure is thrown, which is why a refused commit still
        // counts as one in the table test. The failure is read when the commit runs, not when the
        // cubit is made.
        auto approve = [this](DeviceFlowToken token, int revision) -> Task<void> {
            commits.push_back({token.accessToken, revision});
            if (commitFailure) {
                std::rethrow_exception(commitFailure);
            }
            co_return;
        };
        // Notes the wait and then takes it on the scheduler, so that the clock moves on and
        // deadlines are reached. The cast drops fractions of a second.
        auto delay = [this](runtime::Duration wait) -> Task<void> {
            delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait));
            co_await runtime::Scheduler::instance().sleep(wait);
        };
        // The revision is given as a callback, so a change to the field reaches a cubit that
        // already exists.
        cubit = std::make_shared<TvCodeSignInCubit>(
            QStringLiteral("Test PC"), approve, [this] { return revision; },
            DeviceFlowAuthService(api, QStringLiteral("L")), delay);
        // Listening does not deliver the current state: a run held at its code request has
        // published nothing although its state is requesting. Assigning here also replaces the
        // subscription to the previous case's cubit.
        subscription = cubit->listen([this](const TvCodeSignInState &state) { published.push_back(state); });
        return cubit;
    }

    // The flush after the run lets queued work finish, so the lists are complete before a test
    // compares them.
    void runToItsEnd() {
        runToEnd(cubit->start(), kRealIo);
        testing::flush(kRealIo);
    }

    std::shared_ptr<TvCodeSignInCubit> cubit;
    runtime::Subscription subscription;
    std::vector<TvCodeSignInState> published;
    std::vector<std::pair<QString, int>> commits;
    // Null lets the commit succeed.
    std::exception_ptr commitFailure;
    std::vector<std::chrono::seconds> delays;
    int revision = 7;
};

// One table covers the ways a run can end. Each case fixes the published statuses, the message,
// the exact waits and the number of polls, so a change in pace shows even if the outcome stays the
// same.
TEST_F(TvCodeSignInTest, PollsAtTheBackendsPaceUntilTheRunEnds) {
    struct Case {
        const char *name;
        int expiresIn;
        int interval;
        std::vector<LoopbackResponse> answers; // the last one repeats
        std::exception_ptr commitFailure;
        std::vector<TvCodeSignInStatus> statuses; // published after the first state
        std::optional<QString> message;
        std::vector<std::chrono::seconds> delays;
        // One less than the number of waits when the deadline ends the run, since the last wait is
        // then followed by no poll.
        std::size_t polls;
    };
    // The two failures differ in type: a DeviceFlowSignInException keeps its own message, while
    // another exception is shown as the general "@authSignInNotFinished".
    const auto busy = std::make_exception_ptr(DeviceFlowSignInException(MessageCode::tvSignInBusy));
    const auto odd = std::make_exception_ptr(std::runtime_error("disk full"));
    using S = TvCodeSignInStatus;
    // Each slow-down adds 5 s to the waits after it: pending, slow, slow, pending, token gives 5,
    // 5, 10, 15, 15. Waits are not cut to the time left: with 12 s of life, polls come at 5 and
    // 10, and the third wait ends at 15, past the deadline. Reaching the deadline exactly is also
    // too late: with 20 s, polls come at 5, 10 and 15 and none at 20. A 503 neither ends the run
    // nor slows it.
    const std::vector<Case> cases = {
        {"approved after two slow-downs",
         600,
         5,
         {refusal("authorization_pending"), refusal("slow_down"), refusal("slow_down"),
          refusal("authorization_pending"), tokenAnswer()},
         nullptr,
         {S::waiting, S::completing},
         std::nullopt,
         {5s, 5s, 10s, 15s, 15s},
         5},
        {"a 429 slows down too",
         600,
         5,
         {refusal("authorization_pending", 429), tokenAnswer()},
         nullptr,
         {S::waiting, S::completing},
         std::nullopt,
         {5s, 10s},
         2},
        {"no poll once the code ran out",
         12,
         5,
         {refusal("authorization_pending")},
         nullptr,
         {S::waiting, S::expired},
         std::nullopt,
         {5s, 5s, 5s},
         2},
        {"failures keep polling until the deadline",
         20,
         5,
         {jsonAnswer(503, {})},
         nullptr,
         {S::waiting, S::expired},
         std::nullopt,
         {5s, 5s, 5s, 5s},
         3},
        {"denied",
         600,
         5,
         {refusal("authorization_pending"), refusal("access_denied")},
         nullptr,
         {S::waiting, S::denied},
         std::nullopt,
         {5s, 5s},
         2},
        {"expired on the backend",
         600,
         5,
         {refusal("expired_token")},
         nullptr,
         {S::waiting, S::expired},
         std::nullopt,
         {5s},
         1},
        {"invalid grant", 600, 3, {refusal("invalid_grant")}, nullptr, {S::waiting, S::expired}, std::nullopt, {3s}, 1},
        {"unknown refusal",
         600,
         5,
         {refusal("invalid_client")},
         nullptr,
         {S::waiting, S::failed},
         "@tvCodeUnavailable",
         {5s},
         1},
        {"commit refused",
         600,
         5,
         {tokenAnswer()},
         busy,
         {S::waiting, S::completing, S::failed},
         "@tvSignInBusy",
         {5s},
         1},
        {"commit failed otherwise",
         600,
         5,
         {tokenAnswer()},
         odd,
         {S::waiting, S::completing, S::failed},
         "@authSignInNotFinished",
         {5s},
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture lives through the whole table, so what the previous case recorded has to go
        // first.
        published.clear();
        commits.clear();
        delays.clear();
        commitFailure = c.commitFailure;
        // Registered again for each case because the lifetime and interval come from the row.
        server.on(kCodePath, [&c](const RecordedRequest &) {
            return jsonAnswer(200, authorizationBody("device-1", c.expiresIn, c.interval));
        });
        // Shared with the handler so the test can still read afterwards how many polls were
        // served.
        auto answers = std::make_shared<ScriptedAnswers>(c.answers);
        server.on(kTokenPath, [answers](const RecordedRequest &) { return answers->next(); });
        makeCubit();
        runToItsEnd();

        EXPECT_EQ(statusesOf(published), c.statuses);
        EXPECT_EQ(cubit->state().message, c.message);
        EXPECT_EQ(cubit->state().deviceCode(), QStringLiteral("device-1")) << "the code stays attached";
        EXPECT_EQ(delays, c.delays);
        EXPECT_EQ(static_cast<std::size_t>(answers->served()), c.polls);
        // In every row the first published status is waiting, so a token can only show as the
        // second. The size is checked before the index is used.
        const bool tokenCame = c.statuses.size() > 1 && c.statuses[1] == S::completing;
        EXPECT_EQ(commits.size(), tokenCame ? 1u : 0u);
        if (tokenCame) {
            // 7 is the fixture's starting revision, passed through the run to the commit.
            EXPECT_EQ(commits.front(), std::make_pair(QStringLiteral("device-token"), 7));
        }
        // Completing is the one final status here that asks for no new code; expired, denied and
        // failed all do.
        EXPECT_EQ(cubit->state().needsNewCode(), c.statuses.back() != S::completing);
        cubit->close();
    }
}

// Checks the limits on the backend's numbers: at most 60 s between polls and at most 3600 s of
// life. The huge values give polls at 60, 120 and so on to 3540, which is 59, and the wait that
// ends at 3600 meets the deadline. From 58 s, the first slow-down would give 63 and is held to 60,
// so polls come at 58, 118 and so on to 598, which is 10 within 600 s.
TEST_F(TvCodeSignInTest, TheBackendsPaceStaysWithinBounds) {
    struct Case {
        const char *name;
        // Kept as JSON values so that 1e300 reaches the client as a number no integer type could
        // hold.
        QJsonValue expiresIn;
        QJsonValue interval;
        std::vector<LoopbackResponse> answers; // the last one repeats
        std::size_t polls;
    };
    const std::vector<Case> cases = {
        // Values past any clock: a poll each minute until the hour is over, then a new code.
        {"beyond any clock", 1e300, 1e300, {refusal("authorization_pending")}, 59},
        // Slowing down never stretches a poll past the minute.
        {"slowed down at the bound", 600, 58, {refusal("slow_down")}, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        published.clear();
        delays.clear();
        server.on(kCodePath, [&c](const RecordedRequest &) {
            QJsonObject body = authorizationBody("device-1");
            body.insert("expires_in", c.expiresIn);
            body.insert("interval", c.interval);
            return jsonAnswer(200, body);
        });
        auto answers = std::make_shared<ScriptedAnswers>(c.answers);
        server.on(kTokenPath, [answers](const RecordedRequest &) { return answers->next(); });
        const auto started = scheduler.monotonic();
        makeCubit();
        runToItsEnd();

        EXPECT_EQ(cubit->state().status, TvCodeSignInStatus::expired);
        ASSERT_FALSE(delays.empty());
        EXPECT_LE(*std::max_element(delays.begin(), delays.end()), 60s);
        // The last wait being exactly 60 s shows that the limit was reached, which the upper bound
        // alone would not.
        EXPECT_EQ(delays.back(), 60s);
        // The extra minute allows for a last wait that begins just before the deadline and runs
        // past it. The second case ends at 658 s for a life of 600.
        EXPECT_LE(scheduler.monotonic() - started, 3600s + 60s) << "the run ended within its bounded life";
        EXPECT_EQ(static_cast<std::size_t>(answers->served()), c.polls);
        cubit->close();
    }
}

TEST_F(TvCodeSignInTest, AFailedCodeRequestOffersANewCode) {
    // The second answer succeeds as HTTP but lacks the rest of the authorization, and must be
    // treated like the server error rather than start a run with half a code.
    const std::vector<std::pair<const char *, LoopbackResponse>> cases = {
        {"server error", jsonAnswer(500, {})},
        {"no complete page", jsonAnswer(200, {{"device_code", "d"}, {"user_code", "BCDF-GHJK"}})},
    };
    for (const auto &[name, answer] : cases) {
        SCOPED_TRACE(name);
        published.clear();
        server.on(kCodePath, [answer](const RecordedRequest &) { return answer; });
        makeCubit();
        runToItsEnd();
        // Failed is the only state published: the run never shows waiting, so no code appears that
        // could not be used.
        EXPECT_EQ(statusesOf(published), std::vector<TvCodeSignInStatus>{TvCodeSignInStatus::failed});
        EXPECT_EQ(cubit->state().message, QStringLiteral("@tvCodeRequestFailed"));
        EXPECT_FALSE(cubit->state().authorization.has_value());
        EXPECT_TRUE(requestsTo(kTokenPath).empty());
        // The request log keeps the earlier case's entries, so the last one belongs to this case.
        EXPECT_EQ(bodyOf(requestsTo(kCodePath).back()).value("device_name").toString(), QStringLiteral("Test PC"));
        cubit->close();
    }
}

TEST_F(TvCodeSignInTest, AStoppedRunDropsWhatArrivesLater) {
    // Stopped while the code request, or while a poll that brings the token, waits for its answer.
    for (const std::string &held : {kCodePath, kTokenPath}) {
        SCOPED_TRACE(held);
        published.clear();
        commits.clear();
        // Each pass needs its own gate, since one that was opened would no longer hold the next
        // answer.
        auto gate = std::make_shared<AnswerGate>();
        server.on(kCodePath, [gate, held](const RecordedRequest &) {
            if (held == kCodePath) {
                gate->wait();
            }
            return jsonAnswer(200, authorizationBody());
        });
        server.on(kTokenPath, [gate, held](const RecordedRequest &) {
            if (held == kTokenPath) {
                gate->wait();
            }
            return tokenAnswer();
        });
        makeCubit();
        Started<void> run(cubit->start());
        // Stopping only makes sense once the request has reached the handler; before that the run
        // might not have got as far as the held step.
        ASSERT_TRUE(testing::driveUntil([&] { return gate->entered(); }, kRealIo));
        const TvCodeSignInState before = cubit->state();
        // The order matters: stop first, then open, so the answer finds a run that is already
        // stopped. The run must still finish, as the next wait checks.
        cubit->stop();
        gate->open();
        ASSERT_TRUE(testing::driveUntil([&] { return run.done(); }, kRealIo));
        testing::flush(kRealIo);

        EXPECT_TRUE(commits.empty()) << "a late approval commits nothing";
        EXPECT_EQ(cubit->state(), before);
        EXPECT_EQ(cubit->state().status,
                  held == kCodePath ? TvCodeSignInStatus::requesting : TvCodeSignInStatus::waiting);
        // Held at the code request, nothing has been published yet; held at the poll, the waiting
        // state has, and stopping adds none.
        EXPECT_EQ(published.size(), held == kCodePath ? 0u : 1u);
        cubit->close();
    }
}

// Starts the same cubit twice. The first run hangs in its poll while the second gets its own code,
// and the first run's token arrives only after it has been replaced.
TEST_F(TvCodeSignInTest, ANewRunSupersedesTheRunningOne) {
    auto gate = std::make_shared<AnswerGate>();
    auto codes = std::make_shared<ScriptedAnswers>(std::vector<LoopbackResponse>{
        jsonAnswer(200, authorizationBody("device-1")), jsonAnswer(200, authorizationBody("device-2"))});
    server.on(kCodePath, [codes](const RecordedRequest &) { return codes->next(); });
    server.on(kTokenPath, [gate](const RecordedRequest &request) {
        const QString code = bodyOf(request).value("device_code").toString();
        // Only the first code's poll is held, so the second run can go through while the first is
        // stuck.
        if (code == QStringLiteral("device-1")) {
            gate->wait();
        }
        // The token is named after its code, so the commit shows which run it came from.
        return tokenAnswer(code + QStringLiteral("-token"));
    });
    makeCubit();
    Started<void> first(cubit->start());
    ASSERT_TRUE(testing::driveUntil([&] { return gate->entered(); }, kRealIo));
    // Changed between the two starts, so a commit with 8 cannot carry the value that held when the
    // first run began.
    revision = 8;
    Started<void> second(cubit->start());
    gate->open();
    ASSERT_TRUE(testing::driveUntil([&] { return first.done() && second.done(); }, kRealIo));
    testing::flush(kRealIo);

    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits.front(), std::make_pair(QStringLiteral("device-2-token"), 8));
    // The first run's waiting state may be in the list, as it came before the second start. Only
    // completing is tied to the second code.
    for (const auto &state : published) {
        if (state.status == TvCodeSignInStatus::completing) {
            EXPECT_EQ(state.deviceCode(), QStringLiteral("device-2")) << "the first run published nothing more";
        }
    }
    EXPECT_EQ(cubit->state().status, TvCodeSignInStatus::completing);
}

// --- The account's commit of an approved token ----------------------------------------------------

class DeviceFlowCommitTest : public testing::DeviceFlowBackendTest {
protected:
    // Builds an account over the fixture's api. The prefetch is static and would otherwise carry
    // over between tests, so it is cleared here and in TearDown.
    void SetUp() override {
        DeviceFlowBackendTest::SetUp();
        ServersCubit::clearPrefetch();
        server.respond("/api/authentication/locations-new", 200, "[]");
        server.on(kDetailsPath, [](const RecordedRequest &) {
            // The spaces around the e-mail are deliberate: the stored session is expected to hold
            // it trimmed.
            return jsonAnswer(200, {{"email", " " + kEmail + " "}, {"firstname", "Ada"}, {"lastname", "Lovelace"}});
        });
        account = std::make_shared<AuthCubit>(AuthCubit::Dependencies{
            .api = api,
            .connectivity = [] { return ConnectivityState::ethernet; },
            .biometric = std::make_shared<testing::NoFingerprint>(),
            .resetForNewAccount = []() -> Task<void> { co_return; },
            .markSignedIn = []() -> Task<void> { co_return; },
        });
    }

    // One test also calls this in mid-run, followed by SetUp, so the two must stay an exact pair.
    // The account closes before the backend it uses goes away.
    void TearDown() override {
        account->close();
        ServersCubit::clearPrefetch();
        DeviceFlowBackendTest::TearDown();
    }

    // Turns each ending into one string so a table can compare it. The specific exception has to
    // be caught before the general one, and the "other " prefix keeps an unexpected error from
    // matching an expected message.
    std::string commitOutcome(DeviceFlowToken token, int expectedRevision,
                              std::optional<NativeSocialIntent> intent = std::nullopt) {
        try {
            runToEnd(account->onDeviceFlowApproved(std::move(token), expectedRevision, intent), kRealIo);
        } catch (const DeviceFlowSignInException &refused) {
            return refused.message().toStdString();
        } catch (const std::exception &e) {
            return std::string("other ") + e.what();
        }
        return "committed";
    }

    // Reads the session back through the settings, so it checks what was written and not what the
    // account holds in memory.
    std::optional<SignInResponse> stored() { return runToEnd(settings->getSignInData(), kRealIo); }

    std::shared_ptr<AuthCubit> account;
};

TEST_F(DeviceFlowCommitTest, StoresTheTokenAsADeviceFlowSessionWithItsProfile) {
    // Put there beforehand so that its removal by the commit can be seen.
    secure.items.insert(settings->storageKey(QStringLiteral("secure_user_password")), QStringLiteral("old"));
    const int revision = account->authRevision();
    // The expiry is compared to the millisecond: this time plus 3600 * 1000. That works because
    // the test clock does not move during the commit.
    const qint64 now = scheduler.nowMs();
    ASSERT_EQ(commitOutcome({QStringLiteral("device-token"), QStringLiteral("Bearer"), 3600s}, revision), "committed");
    testing::flush(kRealIo);

    const auto session = stored();
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->accessToken, QStringLiteral("device-token"));
    EXPECT_EQ(session->authProvenance, AuthProvenance::deviceFlow);
    EXPECT_EQ(session->refreshToken, std::nullopt);
    EXPECT_EQ(session->user->email, kEmail);
    EXPECT_EQ(session->user->firstname, QStringLiteral("Ada"));
    EXPECT_EQ(session->expiresAt,
              QDateTime::fromMSecsSinceEpoch(now + 3600 * 1000, Qt::UTC).toString(Qt::ISODateWithMs));
    EXPECT_TRUE(session->expiresAt->endsWith(QLatin1Char('Z')));
    EXPECT_FALSE(secure.items.contains(settings->storageKey(QStringLiteral("secure_user_password"))))
        << "stored login credentials go";
    EXPECT_EQ(requestsTo(kDetailsPath).back().header("Authorization"), "Bearer device-token");

    EXPECT_TRUE(account->state().loggedIn);
    EXPECT_EQ(account->state().signInResponse, session);
    EXPECT_EQ(account->state().clientDetails->value(QStringLiteral("firstname")), QStringLiteral("Ada"));
    // One commit moves the revision by exactly one. The attempt below passes the new value, so its
    // refusal comes from being signed in and not from an old revision.
    EXPECT_EQ(account->authRevision(), revision + 1);

    // Signed in now: a second token is not wanted.
    EXPECT_EQ(commitOutcome({QStringLiteral("other"), QStringLiteral("Bearer"), std::nullopt}, account->authRevision()),
              "@tvSignInChanged");
}

TEST_F(DeviceFlowCommitTest, RefusesATokenThatComesAtTheWrongTime) {
    struct Case {
        const char *name;
        std::function<void()> arrange;
        // Added to the account's current revision: -1 stands for a token whose run began before
        // the last change, 0 for one that is up to date.
        int revisionDelta;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"the revision moved", [] {}, -1, "@tvSignInChanged"},
        {"another sign-in runs", [this] { AuthCubitTestAccess::setSignInBusy(*account, true); }, 0, "@tvSignInBusy"},
        {"the environment session ended", [this] { session->retire(); }, 0, "@tvSignInEnded"},
        {"the profile has no e-mail",
         [this] {
             server.on(kDetailsPath, [](const RecordedRequest &) { return jsonAnswer(200, {{"firstname", "Ada"}}); });
         },
         0, "@authProfileIncomplete"},
        {"the profile cannot be loaded",
         [this] { server.on(kDetailsPath, [](const RecordedRequest &) { return jsonAnswer(500, {}); }); }, 0,
         "@authSignInNotFinished"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case needs an untouched account and session, as some arrangements cannot be
        // undone. The framework has already run SetUp once and will run TearDown once more, so
        // tearing down first keeps the calls paired.
        TearDown();
        SetUp();
        // Must come after SetUp, which makes the account and registers the normal profile answer
        // that two cases replace.
        c.arrange();
        const std::size_t detailsBefore = requestsTo(kDetailsPath).size();
        EXPECT_EQ(commitOutcome({QStringLiteral("device-token"), QStringLiteral("Bearer"), std::nullopt},
                                account->authRevision() + c.revisionDelta),
                  c.outcome);
        EXPECT_FALSE(account->state().loggedIn);
        EXPECT_FALSE(secure.items.contains(settings->storageKey(QStringLiteral("secure_login_data"))))
            << "nothing stored";
        // Only the two profile errors come from a request; the other three cases are refused
        // before one is sent.
        const bool asked = c.outcome == "@authProfileIncomplete" || c.outcome == "@authSignInNotFinished";
        // A failed profile load may be retried by the client; a refusal asks nothing at all.
        EXPECT_EQ(requestsTo(kDetailsPath).size() > detailsBefore, asked);
    }
}

TEST_F(DeviceFlowCommitTest, ASignOutDuringTheProfileLoadWins) {
    auto gate = std::make_shared<AnswerGate>();
    server.on(kDetailsPath, [gate](const RecordedRequest &) {
        gate->wait();
        return jsonAnswer(200, {{"email", kEmail}});
    });
    const int revision = account->authRevision();
    // The revision is current when the commit starts, so the early check passes and the commit
    // gets as far as loading the profile.
    Started<void> commit(account->onDeviceFlowApproved({QStringLiteral("t"), QStringLiteral("Bearer"), std::nullopt},
                                                       revision, NativeSocialIntent::signup));
    ASSERT_TRUE(testing::driveUntil([&] { return gate->entered(); }, kRealIo));
    // Begun while the profile answer is still held, so the commit resumes on an account that has
    // changed meanwhile and has to check again before storing.
    Started<void> signOut(account->logOut());
    gate->open();
    ASSERT_TRUE(testing::driveUntil([&] { return commit.done() && signOut.done(); }, kRealIo));
    ASSERT_TRUE(commit.failed());
    try {
        // Rethrown to read its code; an exception of another type would leave the test and fail
        // it.
        std::rethrow_exception(commit.error());
    } catch (const DeviceFlowSignInException &refused) {
        EXPECT_EQ(refused.code(), MessageCode::tvSignInChanged);
    }
    EXPECT_FALSE(stored().has_value());
    EXPECT_FALSE(account->state().loggedIn);
}

// A whole run through the account: the code, the approval, the committed session.
TEST_F(DeviceFlowCommitTest, AnApprovedCodeSignsTheAccountIn) {
    server.on(kCodePath, [](const RecordedRequest &) { return jsonAnswer(200, authorizationBody()); });
    auto answers = std::make_shared<ScriptedAnswers>(
        std::vector<LoopbackResponse>{refusal("authorization_pending"), refusal("slow_down"), tokenAnswer()});
    server.on(kTokenPath, [answers](const RecordedRequest &) { return answers->next(); });
    const auto run = makeDeviceCodeSignIn(account, api, QStringLiteral("Test PC"));
    const auto started = scheduler.monotonic();
    runToEnd(run->start(), kRealIo);
    testing::flush(kRealIo);

    EXPECT_EQ(run->state().status, TvCodeSignInStatus::completing);
    // A pending answer leaves the wait at 5 s, and the slow-down raises only the third one to 10.
    EXPECT_EQ(scheduler.monotonic() - started, std::chrono::nanoseconds(20s)) << "5 + 5 + 10 s";
    EXPECT_TRUE(account->state().loggedIn);
    EXPECT_EQ(stored()->accessToken, QStringLiteral("device-token"));
    EXPECT_EQ(bodyOf(requestsTo(kCodePath).back()).value("client_id").toString(), compiledDeviceSignInClientId());
    // A missing field also reads as an empty string, so without this check the comparison above
    // could pass with no client id sent.
    EXPECT_FALSE(compiledDeviceSignInClientId().isEmpty());
    run->close();
}

} // namespace
} // namespace velmor
