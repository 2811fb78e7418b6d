/*
 * Tests signing in to an account through the system browser, from the text and address helpers up
 * to a whole run against a loopback server. The table tests at the top call the helpers directly
 * and need no server. The fixture then joins three parts: the code endpoint supplies the page to
 * open, scripted token answers drive the polling, and an approval ends in a commit that is only
 * recorded. A flow test scripts both endpoints, makes the flow, then drives the event loop until
 * the state it waits for is reached.
 */
#include "blocs/device_auth/desktop_social_auth.h"

#include "api/core/qt_http_adapter.h"
#include "blocs/auth/auth_cubit.h"
#include "core/viewmodels/auth_viewmodel.h"
#include "l10n/app_localizations.h"
#include "l10n/app_localizations_support.h"
#include "support/device_flow_backend.h"
#include "support/no_fingerprint.h"
#include "util/json_errors.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using testing::authorizationBody;
using testing::jsonAnswer;
using testing::kRealIo;
using testing::LoopbackResponse;
using testing::RecordedRequest;
using testing::runToEnd;
using testing::ScriptedAnswers;
using testing::Started;

// The single host the page check accepts. The addresses in the tables are spelled out against it,
// so changing it means changing them too.
const QString kHost = QStringLiteral("velmorvpn.example");
const std::string kCodePath = "/api/oauth/device/code";
const std::string kTokenPath = "/api/oauth/device/token";

// The host name loses parentheses and control characters, is trimmed, then cut to 40 UTF-16 units.
// If nothing is left, the bracketed part is dropped altogether, as for an empty name.
TEST(DesktopSocialDeviceName, NamesTheHostSafelyAndBriefly) {
    // One character but two UTF-16 units. After 39 letters it would fill units 40 and 41, so a
    // plain cut at 40 would leave half a surrogate pair; the expected name drops it whole.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    const std::vector<std::pair<QString, QString>> cases = {
        {"studio (2)", "VelmorVPN on Linux (studio 2)"},
        {"  ada-laptop\t", "VelmorVPN on Linux (ada-laptop)"},
        {"", "VelmorVPN on Linux"},
        {QString::fromUtf8("\x01()\x1f") + QChar(0x7f), "VelmorVPN on Linux"},
        {QString(50, QLatin1Char('h')), "VelmorVPN on Linux (" + QString(40, QLatin1Char('h')) + ")"},
        // A blank in the 40th place stays: the cut comes after the trim.
        {QString(39, QLatin1Char('h')) + " tail", "VelmorVPN on Linux (" + QString(39, QLatin1Char('h')) + " )"},
        {QString(39, QLatin1Char('h')) + emoji, "VelmorVPN on Linux (" + QString(39, QLatin1Char('h')) + ")"},
        {"caf" + QString(QChar(0xE9)), "VelmorVPN on Linux (caf" + QString(QChar(0xE9)) + ")"},
    };
    for (const auto &[host, expected] : cases) {
        EXPECT_EQ(DesktopSocialAuth::deviceNameFor(host), expected) << host.toStdString();
        // The fixed text takes 20 units before the host and 1 after it, so a host cut to 40 gives
        // 61, within the limit of 64.
        EXPECT_LE(DesktopSocialAuth::deviceNameFor(host).size(), 64);
    }
}

// A page is accepted only over https, on the expected host and the default port, without user-info
// or fragment, and with exactly one user code equal to the authorization's. The provider is then
// appended, and the intent only for a sign-up.
TEST(DesktopSocialBrowserUri, OpensOnlyOurOwnPageWithTheProviderAdded) {
    struct Case {
        const char *name;
        QString page;
        NativeSocialProvider provider;
        NativeSocialIntent intent;
        QString expected; // empty: refused
        QString userCode = QStringLiteral("BCDF-GHJK");
    };
    const auto google = NativeSocialProvider::google;
    const auto apple = NativeSocialProvider::apple;
    const auto login = NativeSocialIntent::login;
    const auto signup = NativeSocialIntent::signup;
    const QString page = QStringLiteral("https://velmorvpn.example/device?user_code=BCDF-GHJK");
    // Codes are compared without regard to case or dash, so bcdfghjk matches BCDF-GHJK yet stays
    // as written in the result. A provider or intent already in the query is removed, even when a
    // login adds no intent of its own.
    const std::vector<Case> cases = {
        {"sign-in with Google", page, google, login, page + "&provider=google"},
        {"sign-up with Apple", page, apple, signup, page + "&provider=apple&intent=signup"},
        {"provider and intent replaced, the rest kept in order",
         "https://velmorvpn.example/device?provider=x&user_code=BCDF-GHJK&intent=login&lang=de&lang=fr", google, login,
         "https://velmorvpn.example/device?user_code=BCDF-GHJK&lang=de&lang=fr&provider=google"},
        {"code in lower case without the dash", "https://velmorvpn.example/d?user_code=bcdfghjk", google, login,
         "https://velmorvpn.example/d?user_code=bcdfghjk&provider=google"},
        {"host in capitals, port written out", "https://VELMORVPN.example:443/device?user_code=BCDF-GHJK", google,
         login, "https://velmorvpn.example:443/device?user_code=BCDF-GHJK&provider=google"},
        {"http", "http://velmorvpn.example/device?user_code=BCDF-GHJK", google, login, {}},
        {"another host", "https://velmorvpn.example.evil/device?user_code=BCDF-GHJK", google, login, {}},
        {"port 8443", "https://velmorvpn.example:8443/device?user_code=BCDF-GHJK", google, login, {}},
        {"user-info", "https://me@velmorvpn.example/device?user_code=BCDF-GHJK", google, login, {}},
        {"fragment", page + "#top", google, login, {}},
        {"bare fragment", page + "#", google, login, {}},
        {"no user code", "https://velmorvpn.example/device?code=BCDF-GHJK", google, login, {}},
        {"user code twice", page + "&user_code=BCDF-GHJK", google, login, {}},
        {"another code", "https://velmorvpn.example/device?user_code=BCDF-GHJL", google, login, {}},
        {"the authorization's code is no code", page, google, login, {}, QStringLiteral("AEIOU")},
        {"not a URI", "https://velmorvpn.example:port/x?user_code=BCDF-GHJK", google, login, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceAuthorization authorization;
        authorization.deviceCode = QStringLiteral("d");
        authorization.userCode = c.userCode;
        authorization.verificationUri = QStringLiteral("https://velmorvpn.example/device");
        // Only this address and the user code vary between cases; the plain verification address
        // stays valid, so a refusal can't come from it.
        authorization.verificationUriComplete = c.page;
        // Stays empty when the call throws, which lets the checks below tell a refusal from a
        // result. Only FormatError counts as a refusal; another exception type fails the test.
        std::optional<QUrl> uri;
        std::string refusal;
        try {
            uri = DesktopSocialAuth::browserUri(authorization, c.provider, c.intent, kHost);
        } catch (const FormatError &error) {
            refusal = error.what();
        }
        if (c.expected.isEmpty()) {
            // Also catches a page wrongly let through: nothing is thrown then, so the refusal text
            // is empty and differs.
            EXPECT_EQ(refusal, "Unexpected device verification page");
        } else {
            ASSERT_TRUE(uri) << refusal;
            // Compared in encoded form, because the default form of toString may decode parts and
            // hide a difference.
            EXPECT_EQ(uri->toString(QUrl::FullyEncoded), c.expected);
        }
    }
}

// Two steps are checked: turning the run's failure into the sheet's wording, then choosing what to
// show when the sheet closes.
TEST(DesktopSocialMessages, MapTheRunsFailuresForTheSheet) {
    // Messages that speak of a TV code are reworded for this sheet, and a missing one becomes the
    // general "not completed". The last three pass through unchanged, since they already name a
    // cause.
    const std::vector<std::pair<std::optional<QString>, QString>> cases = {
        {"@tvCodeUnavailable", "@socialSignInUnavailable"}, {std::nullopt, "@socialSignInNotCompleted"},
        {"@tvSignInEnded", "@socialSignInNotCompleted"},    {"@tvSignInChanged", "@socialSignInNotCompleted"},
        {"@tvSignInBusy", "@socialSignInNotCompleted"},     {"@tvCodeRequestFailed", "@tvCodeRequestFailed"},
        {"@apiDeviceClockWrong", "@apiDeviceClockWrong"},   {"@authProfileIncomplete", "@authProfileIncomplete"},
    };
    for (const auto &[message, expected] : cases) {
        EXPECT_EQ(desktopSocialFailureMessage(message), expected) << message.value_or("(none)").toStdString();
    }
    const auto english = lookupAppLocalizations(AppLocale(QStringLiteral("en")));
    using Reason = DesktopSocialClose::Reason;
    EXPECT_EQ(desktopSocialCloseMessage(*english, {Reason::denied, std::nullopt}),
              QStringLiteral("Sign-in was cancelled in the browser."));
    // A failure's message is shown as it stands. The mapping above would turn this same key into
    // the "not completed" one, so it isn't applied a second time here.
    EXPECT_EQ(desktopSocialCloseMessage(*english, {Reason::failed, "@tvSignInBusy"}), QStringLiteral("@tvSignInBusy"));
    // Expiry and the user's own cancel close the sheet without a text.
    EXPECT_EQ(desktopSocialCloseMessage(*english, {Reason::expired, std::nullopt}), std::nullopt);
    EXPECT_EQ(desktopSocialCloseMessage(*english, {Reason::cancelled, std::nullopt}), std::nullopt);
}

class DesktopSocialSignInTest : public testing::DeviceFlowBackendTest {
protected:
    // The flow's callbacks capture the fixture, so the flow is closed and released before the base
    // tears down. The check covers tests that never make one.
    void TearDown() override {
        if (flow) {
            flow->close();
        }
        flow.reset();
        DeviceFlowBackendTest::TearDown();
    }

    // The sheet's logic over a run whose commit is recorded.
    void makeFlow(NativeSocialProvider provider = NativeSocialProvider::apple,
                  NativeSocialIntent intent = NativeSocialIntent::signup) {
        auto approve = [this](DeviceFlowToken token, int) -> Task<void> {
            // Recorded before the delay, so this list shows commits that began and commitsEnded
            // those that finished.
            commits << token.accessToken;
            if (commitDelay > runtime::Duration::zero()) {
                co_await runtime::Scheduler::instance().sleep(commitDelay);
            }
            // Counted before the rethrow, so a failing commit also counts as ended.
            ++commitsEnded;
            if (commitFailure) {
                std::rethrow_exception(commitFailure);
            }
        };
        auto run = std::make_shared<TvCodeSignInCubit>(
            DesktopSocialAuth::deviceName(), approve, [] { return 1; },
            DesktopSocialAuth(QStringLiteral("L")).deviceFlow(api));
        flow = std::make_shared<DesktopSocialSignIn>(DesktopSocialSignIn::Dependencies{
            .provider = provider,
            .intent = intent,
            .signIn = run,
            .openBrowser = [this](QUrl uri) -> Task<bool> {
                // Noted before the answer is given, so an opening that fails is still listed as an
                // attempt. browserOpens is read at the call, and a test can change it between
                // attempts.
                opened << uri.toString();
                co_return browserOpens;
            },
            .expectedHost = kHost,
        });
    }

    void answerCode(const QString &page) {
        server.on(kCodePath, [page](const RecordedRequest &) {
            QJsonObject body = authorizationBody();
            // Replaces the page in the standard answer and leaves the other fields, including the
            // user code the page has to match.
            body.insert("verification_uri_complete", page);
            return jsonAnswer(200, body);
        });
    }

    void answerPolls(std::vector<LoopbackResponse> answers) {
        // The handler and the fixture share one script, so a test can read how many polls were
        // served while the server still uses it.
        polls = std::make_shared<ScriptedAnswers>(std::move(answers));
        server.on(kTokenPath, [answers = polls](const RecordedRequest &) { return answers->next(); });
    }

    // Starts the flow and drives it until `done` holds.
    void runUntil(const std::function<bool()> &done) {
        flow->start();
        ASSERT_TRUE(testing::driveUntil(done, kRealIo));
        // Lets work set off by the awaited state settle before the caller checks anything.
        testing::flush(kRealIo);
    }

    const QString page = QStringLiteral("https://velmorvpn.example/device?user_code=BCDF-GHJK");
    std::shared_ptr<DesktopSocialSignIn> flow;
    std::shared_ptr<ScriptedAnswers> polls;
    QStringList opened;
    QStringList commits;
    int commitsEnded = 0;
    bool browserOpens = true;
    std::exception_ptr commitFailure;
    runtime::Duration commitDelay{0};
};

TEST_F(DesktopSocialSignInTest, OpensThePageOnceAndClosesOnTheRunsEnd) {
    using Reason = DesktopSocialClose::Reason;
    struct Case {
        const char *name;
        QString page;
        std::vector<LoopbackResponse> polls;
        std::exception_ptr commitFailure;
        // Empty means the sheet must stay open, with no close request at all.
        std::optional<Reason> close;
        std::optional<QString> message;
        int browserOpenings;
    };
    // In the device flow this error means "not decided yet", so the run keeps polling instead of
    // failing.
    const auto pending = jsonAnswer(400, {{"error", "authorization_pending"}});
    const std::vector<Case> cases = {
        {"approved: stays open while the account takes over",
         page,
         {pending, pending, jsonAnswer(200, {{"access_token", "t"}})},
         nullptr,
         std::nullopt,
         std::nullopt,
         1},
        {"denied in the browser",
         page,
         {pending, jsonAnswer(400, {{"error", "access_denied"}})},
         nullptr,
         Reason::denied,
         std::nullopt,
         1},
        {"expired", page, {jsonAnswer(400, {{"error", "expired_token"}})}, nullptr, Reason::expired, std::nullopt, 1},
        {"another sign-in won",
         page,
         {jsonAnswer(200, {{"access_token", "t"}})},
         std::make_exception_ptr(DeviceFlowSignInException(MessageCode::tvSignInBusy)),
         Reason::failed,
         "@socialSignInNotCompleted",
         1},
        {"a page that is not ours is never opened",
         "https://elsewhere.example/device?user_code=BCDF-GHJK",
         {pending},
         nullptr,
         Reason::notStarted,
         "@socialSignInNotStarted",
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        opened.clear();
        commits.clear();
        commitFailure = c.commitFailure;
        answerCode(c.page);
        answerPolls(c.polls);
        makeFlow();
        // An approval raises no close request, so waiting for closeSerial alone would never end in
        // the first case. A commit that fails also passes through completing; the flush in
        // runUntil gives its close request time to arrive.
        runUntil([&] {
            return flow->state().closeSerial > 0 || flow->signIn()->state().status == TvCodeSignInStatus::completing;
        });

        EXPECT_EQ(opened.size(), c.browserOpenings);
        if (c.browserOpenings > 0) {
            // The suffix comes from makeFlow's defaults, a sign-up with Apple. The cases that open
            // a browser all use the fixture's page, so one expected address serves them.
            EXPECT_EQ(opened.front(), page + "&provider=apple&intent=signup");
        }
        EXPECT_EQ(flow->state().closeRequest ? std::optional<Reason>(flow->state().closeRequest->reason) : std::nullopt,
                  c.close);
        if (c.close) {
            EXPECT_EQ(flow->state().closeRequest->message, c.message);
        }
        if (c.close == Reason::notStarted) {
            EXPECT_EQ(polls->served(), 0) << "the run stopped before its first poll";
        }
        // The next case puts new answers on the same server, so this run has to stop before it
        // could use them.
        flow->close();
    }
}

TEST_F(DesktopSocialSignInTest, ABrowserThatDidNotOpenCanBeTriedAgain) {
    answerCode(page);
    answerPolls({jsonAnswer(400, {{"error", "authorization_pending"}})});
    browserOpens = false;
    makeFlow(NativeSocialProvider::google, NativeSocialIntent::login);
    runUntil([&] { return flow->state().browserFailed; });
    EXPECT_TRUE(flow->state().canOpenAgain());
    // A browser that fails to open doesn't end the run: the user can still retry or approve the
    // code elsewhere.
    EXPECT_EQ(flow->state().closeSerial, 0) << "the poll goes on";

    browserOpens = true;
    runToEnd(flow->openBrowser(), kRealIo);
    testing::flush(kRealIo);
    EXPECT_FALSE(flow->state().browserFailed);
    // Two entries, the failed attempt and the retry, with the same address. A login adds the
    // provider but no intent.
    EXPECT_EQ(opened, QStringList(2, page + "&provider=google"));
}

TEST_F(DesktopSocialSignInTest, CancelEndsTheRunExceptWhileCompleting) {
    // Cancelled while the code is requested: no browser, and an approval later commits nothing.
    answerCode(page);
    // The very first poll would be an approval, so a run that survived the cancel would show up as
    // a commit.
    answerPolls({jsonAnswer(200, {{"access_token", "t"}})});
    makeFlow();
    flow->start();
    flow->cancel();
    // Waits until the code request has reached the server and nothing is in flight, so the checks
    // below aren't passed merely because the answer is still on its way.
    ASSERT_TRUE(testing::driveUntil(
        [&] { return !requestsTo(kCodePath).empty() && QtHttpAdapter::inFlightInProcess() == 0; }, kRealIo));
    // Moves the test clock 15 seconds in steps of 5, flushing after each, so a poll timer left
    // behind would get its chance to fire.
    for (int i = 0; i < 3; ++i) {
        scheduler.advance(5s);
        testing::flush(kRealIo);
    }
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_TRUE(commits.isEmpty());
    EXPECT_EQ(polls->served(), 0);
    ASSERT_TRUE(flow->state().closeRequest);
    EXPECT_EQ(flow->state().closeRequest->reason, DesktopSocialClose::Reason::cancelled);
    EXPECT_EQ(flow->state().closeRequest->message, std::nullopt);
    flow->close();

    // While the account commits, Cancel does nothing.
    commits.clear();
    // Holds the run in completing long enough for the cancel to land during the commit.
    commitDelay = 10s;
    // The server's answers carry over from the first half. No poll was served there, so the
    // approval is still next in the script.
    makeFlow();
    runUntil([&] { return flow->signIn()->state().status == TvCodeSignInStatus::completing; });
    EXPECT_FALSE(flow->state().canCancel());
    flow->cancel();
    // The counter was never reset; reaching 1 relies on the cancelled run having committed
    // nothing.
    ASSERT_TRUE(testing::driveUntil([&] { return commitsEnded == 1; }, kRealIo));
    testing::flush(kRealIo);
    EXPECT_EQ(flow->state().closeSerial, 0);
    EXPECT_EQ(commits, QStringList{QStringLiteral("t")});
    // Completing outlasts the commit itself: success neither closes the sheet nor moves the run to
    // another status.
    EXPECT_EQ(flow->signIn()->state().status, TvCodeSignInStatus::completing);
}

// An id made only of blanks counts as unset, and then sign-in and sign-up vanish together for both
// providers.
TEST_F(DesktopSocialSignInTest, ABlankClientIdHidesTheProviders) {
    for (const QString &clientId : {QStringLiteral("L"), QStringLiteral("   ")}) {
        SCOPED_TRACE(clientId.toStdString());
        auto account = std::make_shared<AuthCubit>(AuthCubit::Dependencies{
            .api = api,
            .biometric = std::make_shared<testing::NoFingerprint>(),
            .desktopSocialAuth = DesktopSocialAuth(clientId),
        });
        AuthViewModel viewModel(account);
        const AuthUiState &ui = viewModel.state();
        const bool offered = clientId == QStringLiteral("L");
        EXPECT_EQ(ui.googleSignInAvailable, offered);
        EXPECT_EQ(ui.appleSignInAvailable, offered);
        EXPECT_EQ(ui.googleSignUpAvailable, offered);
        EXPECT_EQ(ui.appleSignUpAvailable, offered);
        EXPECT_EQ(ui.desktopSocialAvailable, offered);
        // The view model goes first, since it was built over the account.
        viewModel.close();
        account->close();
    }
    EXPECT_TRUE(DesktopSocialAuth().isAvailable()) << "the build's client id is set";
}

} // namespace
} // namespace velmor
