// The sign-in forms against the local backend, in-process over loopback HTTPS, with the
// session's real account objects: password sign-in by keyboard ends on the dashboard, its
// refusals reach the user as alerts, the reset ends on its sent view, and the e-mail step goes
// through the mailed code to a signed-in account.

#include "routes.h"

#include "api/core/api.h"
#include "api/core/api_client.h"
#include "blocs/auth/auth_cubit.h"
#include "blocs/servers/servers_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit.h"
#include "config/app_environment.h"
#include "config/environment_session.h"
#include "config/settings.h"
#include "core/viewmodels/auth_viewmodel.h"
#include "navigation/navigator.h"
#include "navigation/route_names.h"
#include "services/device_identity_service.h"
#include "services/vpn_service.h"
#include "support/app_lab_fixture.h"
#include "support/fake_stores.h"
#include "support/no_fingerprint.h"
#include "support/real_io.h"
#include "testing/qt_printers.h"
#include "testing/recording_reporter.h"
#include "ui/object_names.h"
#include "ui/sign_in/email_code_screen.h"
#include "ui/sign_in/email_step_screen.h"
#include "ui/sign_in/login_screen.h"
#include "ui/sign_in/reset_password_screen.h"
#include "ui/sign_in/tests/form_alerts.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>
#include <QVBoxLayout>

namespace velmor {
namespace {

using local_backend::testing::kAlice;
using local_backend::testing::kAlicePassword;
using runtime::Task;
using testing::kRealIo;
using testing::runToEnd;

// Each test gets fresh account objects that talk to the in-process server, and a navigator whose
// pages are built by page(). Tests push routes, act on the widgets and wait with until(), because
// answers arrive over real connections.
class SignInFormsLabTest : public testing::AppLabFixture {
protected:
    // Besides the account routes the server gets faults_, through which a test can make a chosen
    // path answer with an error status.
    SignInFormsLabTest()
        : AppLabFixture([this](httplib::Server &server, local_backend::BackendState &state) {
              local_backend::registerAccountRoutes(server, state);
              faults_.install(server);
          }) {}

    void SetUp() override {
        trustListener();
        DeviceIdentityService::resetForTesting();
        // The describer is static, so this fixed device stays in force for later tests until
        // TearDown puts the saved one back.
        DeviceIdentityService::describeDevice = []() -> Task<DeviceDescription> {
            co_return DeviceDescription{QStringLiteral("Lab PC"), DeviceType::desktop, std::nullopt};
        };
        // Comes before EnvironmentSession::current(), so that the session and the settings taken
        // from it belong to the selected environment.
        AppEnvironment::select(AppEnvironment::production());
        session = EnvironmentSession::current();
        settings = Settings::of(session);
        // The prefetch is static too. It is cleared here and again in TearDown, so no test starts
        // with another's servers.
        ServersCubit::clearPrefetch();
        // The environment is production, but the base address passed here sends this Api's
        // requests to the test's own listener.
        api = std::make_shared<Api>(session, listenerApiBase());
        engine = std::make_shared<WireGuardCubit>(WireGuardCubit::Dependencies{
            .settings = settings,
            .vpnService = std::make_shared<VpnService>(nullptr),
        });
        // Connectivity is reported as ethernet throughout, so the offline case has to be noticed
        // from the failed request and not from this answer.
        cubit = std::make_shared<AuthCubit>(AuthCubit::Dependencies{
            .api = api,
            .wireGuardCubit = engine,
            .connectivity = [] { return ConnectivityState::ethernet; },
            .biometric = std::make_shared<testing::NoFingerprint>(),
        });
        // Finished before the view model and the pages exist, so no screen is built over a
        // half-started cubit.
        runToEnd(cubit->initialize(), kRealIo);
        account = std::make_shared<AuthViewModel>(cubit);

        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        // page() reads `account` and `cubit` when a route is pushed, so both have to be set before
        // the first push.
        navigator = new Navigator([this](const RouteSettings &route) { return page(route); });
        layout->addWidget(navigator);
        window.resize(900, 800);
        window.show();
        // Keyboard tests need an active window: QApplication::focusWidget() is null while none of
        // the application's windows has the focus.
        window.activateWindow();
        QApplication::setActiveWindow(&window);
    }

    void TearDown() override {
        // The screens go first, because the login screen holds the account and the others call
        // into it or the cubit. Deleting the navigator also takes it out of the window, which
        // lives until the fixture is destroyed.
        delete navigator;
        account->close();
        cubit->close();
        // Lets writes that sign-in has started finish here, rather than in the middle of the next
        // test.
        runToEnd(Settings::drainWrites(), kRealIo);
        endVirtualTime();
        account.reset();
        cubit.reset();
        engine.reset();
        api.reset();
        ServersCubit::clearPrefetch();
        DeviceIdentityService::describeDevice = savedDescriber;
        DeviceIdentityService::resetForTesting();
    }

    // The screens over this test's account objects; "/main" and the rest are labels.
    QWidget *page(const RouteSettings &route) {
        // The callbacks below hold weak pointers, so a screen's callbacks don't keep the account
        // objects alive after TearDown releases them.
        const std::weak_ptr<AuthCubit> auth = cubit;
        const std::weak_ptr<AuthViewModel> model = account;
        if (route.name == QString::fromLatin1(routes::kLogin)) {
            LoginScreen::Sources s;
            s.account = account;
            s.login = [model](QString email, QString password) -> Task<void> {
                // The locked pointer stays in the coroutine across the wait, so the model lives
                // until login() ends. If it is already gone, the task ends without doing anything.
                if (const auto held = model.lock()) {
                    co_await held->login(std::move(email), std::move(password));
                }
            };
            // The pointer form of any_cast gives null for missing or other arguments, so the login
            // route can be pushed bare and then starts without an address.
            const auto *email = std::any_cast<QString>(&route.arguments);
            return new LoginScreen(email ? std::optional<QString>(*email) : std::nullopt, s);
        }
        if (route.name == QString::fromLatin1(routes::kResetPassword)) {
            const auto *arguments = std::any_cast<ResetPasswordScreenArguments>(&route.arguments);
            return new ResetPasswordScreen(arguments ? arguments->email : std::nullopt,
                                           {.resetPassword = [model](QString email) -> Task<std::optional<QString>> {
                                               co_return co_await model.lock()->resetPassword(std::move(email));
                                           }});
        }
        // Shared by the e-mail step, which asks for the first code, and the code screen, which can
        // ask for another.
        const auto start = [auth](QString email, bool signUp) -> Task<EmailAuthResult> {
            co_return co_await auth.lock()->startEmail(std::move(email), signUp);
        };
        if (route.name == QString::fromLatin1(routes::kEmailStep)) {
            // The value form of any_cast throws when the type does not match, so this route and
            // the code route must be pushed with their arguments.
            return new EmailStepScreen(std::any_cast<EmailStepArguments>(route.arguments), {.startEmail = start});
        }
        if (route.name == QString::fromLatin1(routes::kEmailCode)) {
            return new EmailCodeScreen(std::any_cast<EmailCodeArguments>(route.arguments),
                                       {.verifyCode = [auth](QString code, QString email) -> Task<EmailAuthResult> {
                                            co_return co_await auth.lock()->verifyEmailCode(std::move(code),
                                                                                            std::move(email));
                                        },
                                        .startEmail = start});
        }
        // Tests look at such routes by name alone, so reaching the dashboard needs no real
        // dashboard.
        return new QLabel(route.name);
    }

    template<typename W = QWidget>
    W *find(const char *name) const {
        // Searches at all depths and returns null if nothing of that name and type exists.
        return window.findChild<W *>(QString::fromLatin1(name));
    }
    QStringList alerts() const { return sign_in_testing::shownAlerts(window); }
    bool until(const std::function<bool()> &done) { return testing::driveUntil(done, kRealIo); }

    // Password sign-in by keyboard only: the address, Enter, the password, Enter.
    void signInByKeyboard(const QString &email, const QString &password) {
        // Returns once Enter is pressed, before the server has answered, so the caller has to wait
        // for the outcome.
        auto *emailField = find<QLineEdit>(object_names::kLoginEmailField);
        // Keeps a second attempt from adding to the earlier address. The password field is not
        // cleared: the refusals test, which compares its exact text, relies on typing to replace
        // the old password.
        emailField->clear();
        emailField->setFocus();
        QTest::keyClicks(emailField, email);
        QTest::keyClick(emailField, Qt::Key_Return);
        testing::flush();
        // Proves that Enter moved the focus before anything is typed. A failed ASSERT leaves this
        // helper but not the test that called it.
        ASSERT_EQ(QApplication::focusWidget(), find(object_names::kLoginPasswordField));
        QTest::keyClicks(QApplication::focusWidget(), password);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    }

    // Read when the fixture is constructed, so before SetUp replaces the describer.
    DeviceIdentityService::Describer savedDescriber = DeviceIdentityService::describeDevice;
    std::shared_ptr<EnvironmentSession> session;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<Api> api;
    std::shared_ptr<WireGuardCubit> engine;
    std::shared_ptr<AuthCubit> cubit;
    std::shared_ptr<AuthViewModel> account;
    QWidget window;
    // The window owns it through the layout, yet TearDown deletes it earlier, while the account
    // objects still exist.
    Navigator *navigator = nullptr;
};

TEST_F(SignInFormsLabTest, PasswordSignInByKeyboardEndsOnTheDashboard) {
    // Two routes are put on the stack so that the check for a single one at the end shows that
    // sign-in removed both.
    navigator->push(QString::fromLatin1(routes::kSignIn));
    navigator->push(QString::fromLatin1(routes::kLogin));
    testing::flush();
    signInByKeyboard(QString::fromLatin1(kAlice), QString::fromLatin1(kAlicePassword));
    ASSERT_TRUE(until([&] { return navigator->currentRouteName() == QString::fromLatin1(routes::kMain); }))
        << navigator->routeNames().join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(navigator->routeNames(), QStringList{QString::fromLatin1(routes::kMain)}) << "nothing to go back to";
    EXPECT_TRUE(cubit->state().loggedIn);
    EXPECT_TRUE(alerts().isEmpty());
}

// All cases run on one login form without reopening it, so each also shows that the form still
// works after the refusal before it.
TEST_F(SignInFormsLabTest, RefusedSignInsShowTheirTextsAndLeaveTheFormAsItWas) {
    struct Case {
        const char *what;
        std::string email;
        std::string password;
        std::optional<local_backend::Fault> fault;
        QString alert;
        bool offline = false;
    };
    const QString invalid = QStringLiteral("Incorrect email or password. Please try again.");
    // The rate limit case uses the right password, so its refusal can come from the fault alone.
    // Offline has to stay last, as the server is not started again.
    const std::vector<Case> cases = {
        {"wrong password", kAlice, "wrong horse 1", std::nullopt, invalid},
        {"unknown account", "nobody@example.test", kAlicePassword, std::nullopt, invalid},
        {"rate limit", kAlice, kAlicePassword,
         local_backend::Fault{.pathPrefix = std::string(local_backend::kApiBase) + "/auth/login", .status = 429},
         QStringLiteral("Too many sign-in attempts. Please wait 60 seconds before trying again.")},
        // Last: the backend goes away.
        {"offline", kAlice, kAlicePassword, std::nullopt, QStringLiteral("No connection to the server"), true},
    };
    navigator->push(QString::fromLatin1(routes::kLogin));
    testing::flush();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Faults outlive a case; without this the 429 would still be in force for the cases after
        // it.
        faults_.clear();
        if (c.fault) {
            faults_.add(*c.fault);
        }
        if (c.offline) {
            tlsServer.reset();
        }
        // Past the account's guard against a second attempt within moments.
        scheduler.advance(std::chrono::seconds(5));
        signInByKeyboard(QString::fromStdString(c.email), QString::fromStdString(c.password));
        ASSERT_TRUE(until([&] { return !alerts().isEmpty(); }));
        // Comparing the whole list also fails when a refusal raises two alerts.
        EXPECT_EQ(alerts(), QStringList{c.alert});
        EXPECT_EQ(find<QLineEdit>(object_names::kLoginEmailField)->text(), QString::fromStdString(c.email));
        EXPECT_EQ(find<QLineEdit>(object_names::kLoginPasswordField)->text(), QString::fromStdString(c.password));
        // An alert left open would satisfy the next case's wait at once, before its own answer
        // came.
        sign_in_testing::closeAlerts(window);
        EXPECT_EQ(navigator->currentRouteName(), QString::fromLatin1(routes::kLogin));
    }
}

TEST_F(SignInFormsLabTest, TheResetEndsOnItsSentView) {
    navigator->push(QString::fromLatin1(routes::kLogin));
    testing::flush();
    // The spaces around the address must be gone when it reaches the reset form, which is checked
    // below.
    find<QLineEdit>(object_names::kLoginEmailField)->setText(QStringLiteral(" alice@example.test "));
    find<QPushButton>(object_names::kLoginForgotPassword)->click();
    testing::flush();
    ASSERT_EQ(navigator->currentRouteName(), QString::fromLatin1(routes::kResetPassword));
    auto *field = find<QLineEdit>(object_names::kResetPasswordEmailField);
    EXPECT_EQ(field->text(), QStringLiteral("alice@example.test"));
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Return);
    // The button has to exist from the start, since its visibility is read on each try; it turning
    // visible marks the change to the sent view.
    ASSERT_TRUE(until([&] { return find(object_names::kResetPasswordDone)->isVisible(); }));
    EXPECT_TRUE(
        find<QLabel>(object_names::kResetPasswordSentBody)->text().contains(QStringLiteral("alice@example.test")));
    // Sent to whatever holds the focus, so it also shows that Escape works from where the sent
    // view leaves the user.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    testing::flush();
    EXPECT_EQ(navigator->currentRouteName(), QString::fromLatin1(routes::kLogin));
}

TEST_F(SignInFormsLabTest, TheEmailStepSignsInWithTheMailedCode) {
    // Filled by the screen's callback through a reference. A result of nullopt would leave it
    // empty, just like no call at all, and the wait below would fail.
    std::optional<bool> answer;
    navigator->push(QString::fromLatin1(routes::kSignIn));
    navigator->push(QString::fromLatin1(routes::kEmailStep),
                    EmailStepArguments{.signup = false,
                                       .email = QString::fromLatin1(kAlice),
                                       .notice = std::nullopt,
                                       .onResult = [&](std::optional<bool> a) { answer = a; }});
    testing::flush();
    // The address came with the route's arguments, so nothing has to be typed first.
    find<QPushButton>(object_names::kEmailStepContinue)->click();
    ASSERT_TRUE(until([&] { return navigator->currentRouteName() == QString::fromLatin1(routes::kEmailCode); }));
    // Read straight from the backend's state in place of a mailbox, and only after the code screen
    // has opened, when the request for a code has been answered.
    const auto code = state_.emailCode(kAlice);
    ASSERT_TRUE(code.has_value());
    auto *field = find<QLineEdit>(object_names::kEmailCodeField);
    field->setFocus();
    // No Enter and no button follow: the code has to be sent by itself once it is complete.
    QTest::keyClicks(field, QString::fromStdString(*code));
    ASSERT_TRUE(until([&] { return answer.has_value(); }));
    EXPECT_EQ(answer, std::optional<bool>(true));
    EXPECT_TRUE(cubit->state().loggedIn);
    // Both e-mail routes are gone but the sign-in route stays, unlike after a password sign-in.
    // Where to go next is left to whoever passed onResult.
    EXPECT_EQ(navigator->routeNames(), QStringList{QString::fromLatin1(routes::kSignIn)});
}

} // namespace
} // namespace velmor
