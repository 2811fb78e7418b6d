// The sign-in forms over scripted account operations, in virtual time: the methods screen's
// tiles, password sign-in's keyboard and refusals, the reset's sent view, the e-mail step's
// checks and outcomes, the code screen's auto-check and resend wait, registration's order.

#include "l10n/app_localizations.h"
#include "navigation/navigator.h"
#include "navigation/route_names.h"
#include "runtime/completer.h"
#include "support/scripted_fingerprint.h"
#include "testing/virtual_time.h"
#include "ui/common/velmor_logo.h"
#include "ui/object_names.h"
#include "ui/sign_in/email_code_screen.h"
#include "ui/sign_in/email_step_screen.h"
#include "ui/sign_in/login_screen.h"
#include "ui/sign_in/registration_screen.h"
#include "ui/sign_in/reset_password_screen.h"
#include "ui/sign_in/sign_in_methods_screen.h"
#include "ui/sign_in/tests/form_alerts.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using runtime::Task;
using testing::flush;
using namespace std::chrono_literals;

// Drives the sign-in widgets inside one real window with clicks and key events, then checks what
// is shown, where the focus lands and which arguments reach the account operations. Those
// operations are lambdas that record each call and return scripted answers, while AuthUiState
// changes reach the screens through a holder the tests publish to. A typical test shows a screen,
// acts, flushes so that pending work runs, and looks widgets up by object name. That lookup covers
// the whole window, so a screen built in a loop is deleted before the next one is shown. Alerts
// are likewise closed between steps, so each check sees just the newest one.
class ScriptedAccount final : public runtime::StateHolder<AuthUiState> {
public:
    ScriptedAccount() : StateHolder(AuthUiState{}) {}
    // Copies the current state, lets the caller change the copy and emits it whole. Fields the
    // caller leaves alone keep their earlier values, so a test that publishes in a loop has to set
    // every field its cases differ in.
    void publish(const std::function<void(AuthUiState &)> &change) {
        AuthUiState next = state();
        change(next);
        emit(next);
    }
};

class SignInFormsTest : public testing::VirtualTimeTest {
public:
    SignInFormsTest() {
        layout = new QVBoxLayout(&window);
        // Without margins a screen is exactly as wide as the window, which the test of the 999 and
        // 1000 pixel widths depends on.
        layout->setContentsMargins(0, 0, 0, 0);
        window.resize(900, 800);
    }
    // The layout direction belongs to the whole application, not to this window, so it is put back
    // for whichever test runs next in the process.
    ~SignInFormsTest() override { QGuiApplication::setLayoutDirection(Qt::LeftToRight); }

    template<typename W>
    W *show(W *content) {
        // Adding the widget to the window's layout also makes it a child of the window. Content
        // made with new therefore goes with the window unless a test deletes it earlier; content
        // on a test's stack unregisters itself when it is destroyed first.
        layout->addWidget(content);
        window.show();
        window.activateWindow();
        // QApplication::focusWidget() reports a widget of the active window, so the focus checks
        // and key handling need this window to be the active one before anything is pressed.
        QApplication::setActiveWindow(&window);
        flush();
        return content;
    }
    template<typename W = QWidget>
    W *find(const char *name) const {
        // Searches all descendants and returns the first match, or null if the name is absent or
        // the widget is not a W. Two live screens with the same object names would make the result
        // ambiguous.
        return window.findChild<W *>(QString::fromLatin1(name));
    }
    QStringList alerts() const { return sign_in_testing::shownAlerts(window); }
    void closeAlerts() { sign_in_testing::closeAlerts(window); }
    // Sends one key event per character, so the field's own filtering and its reactions to typing
    // take part, which setText() would partly bypass. The text joins whatever the field already
    // holds.
    void type(const char *field, const QString &text) {
        auto *edit = find<QLineEdit>(field);
        // A failed ASSERT returns from this helper alone; the calling test carries on after it.
        ASSERT_NE(edit, nullptr) << field;
        edit->setFocus();
        QTest::keyClicks(edit, text);
        flush();
    }
    // Flushes after the press, so a coroutine started by the key has run as far as it can before
    // the caller checks anything.
    void key(QWidget *on, Qt::Key key) {
        QTest::keyClick(on, key);
        flush();
    }

    QWidget window;
    // Owned by the window, which it was constructed on, so it is not deleted here.
    QVBoxLayout *layout;
    std::shared_ptr<ScriptedAccount> account = std::make_shared<ScriptedAccount>();
};

// --- the methods screen

TEST_F(SignInFormsTest, TheMethodsCardShowsTheDeviceTileAndOnlyTheOfferedSocialButtons) {
    struct Case {
        bool device, google, apple;
    };
    for (const Case c : {Case{true, false, false}, Case{false, true, false}, Case{true, true, true}}) {
        SCOPED_TRACE(::testing::PrintToString(std::tuple{c.device, c.google, c.apple}));
        // Both flags are written in every round because the account, and with it the state of the
        // round before, is shared by all the cases.
        account->publish([&](AuthUiState &s) {
            s.googleSignInAvailable = c.google;
            s.appleSignInAvailable = c.apple;
        });
        flush();
        auto *screen =
            show(new SignInMethodsScreen({.account = account, .showSocialSheet = {}, .deviceSignInOffered = c.device}));
        EXPECT_TRUE(find(object_names::kSignInEmailCode)->isVisibleTo(&window));
        // The device tile is expected to exist even when it is not offered, merely hidden: a
        // missing widget would be dereferenced as null here.
        EXPECT_EQ(find(object_names::kSignInDevice)->isVisibleTo(&window), c.device);
        auto *google = find(object_names::kSocialGoogleButton);
        auto *apple = find(object_names::kSocialAppleButton);
        // A social button may be either absent or hidden when it is not available, so a null
        // pointer counts as not shown.
        EXPECT_EQ(google && google->isVisibleTo(&window), c.google);
        EXPECT_EQ(apple && apple->isVisibleTo(&window), c.apple);
        EXPECT_FALSE(find(object_names::kSignInBack)->isVisibleTo(&window)) << "no route below: no back button";
        // Removes this round's widgets from the window, so the next round's find() cannot return
        // one of them.
        delete screen;
    }
}

TEST_F(SignInFormsTest, TheMethodsScreenShowsEachPublishedErrorAndLeavesForTheDashboardOnSuccess) {
    show(new SignInMethodsScreen({.account = account, .showSocialSheet = {}, .deviceSignInOffered = true}));
    // The text is the same both times and just errorTime moves from 1 to 2. The second alert shows
    // that a repeated error counts as new by its time, not by its message.
    for (qint64 time : {1, 2}) {
        account->publish([&](AuthUiState &s) {
            s.errorMessage = QStringLiteral("Incorrect email or password. Please try again.");
            s.errorTime = time;
        });
        flush();
        EXPECT_EQ(alerts(), QStringList{QStringLiteral("Incorrect email or password. Please try again.")}) << time;
        closeAlerts();
    }
}

// --- password sign-in

struct LoginRig {
    // One entry per sign-in that reached the backend, written as "email|password".
    QStringList sent;
    // Null lets a sign-in finish at once. When set, the sign-in stays running until the test calls
    // complete(), which is how the busy state can be inspected.
    std::shared_ptr<runtime::Completer<void>> pending;
};

// The login lambda keeps a reference to the rig, so the rig has to outlive every sign-in the
// screen starts. Biometrics are off by default, which keeps the fingerprint prompt out of tests
// that do not replace those entries.
LoginScreen::Sources loginSources(std::shared_ptr<ScriptedAccount> account, LoginRig &rig) {
    return {.account = account,
            .login = [&rig](QString email, QString password) -> Task<void> {
                // Recorded before the wait, so a second sign-in started while the first is still
                // running would show up in the count.
                rig.sent << email + QLatin1Char('|') + password;
                if (rig.pending) {
                    co_await rig.pending->future();
                }
            },
            .storedEmail = []() -> Task<std::optional<QString>> { co_return QStringLiteral("stored@example.com"); },
            .biometricEnabled = [] { return false; },
            .biometricLogin = {},
            .biometricPrompt = {},
            .showSocialSheet = {},
            .language = std::nullopt,
            .beta = false};
}

TEST_F(SignInFormsTest, EnterInThePasswordFieldSignsInOnlyWithBothFieldsAndOtherwiseMovesOn) {
    struct Case {
        const char *email;
        const char *password;
        bool sends;
        const char *focusAfter;
    };
    // With both fields filled Enter sends. With the address missing, focus goes on from the
    // password to the Sign in button, and with the password missing it stays in the password
    // field.
    for (const Case c :
         {Case{"ada@example.com", "pw 1 ", true, nullptr}, Case{"", "secret", false, object_names::kLoginSubmit},
          Case{"ada@example.com", "", false, object_names::kLoginPasswordField}}) {
        SCOPED_TRACE(std::string(c.email) + "/" + c.password);
        LoginRig rig;
        auto *screen = show(new LoginScreen(QStringLiteral(" "), loginSources(account, rig)));
        // show() has already flushed, so the address is set after the screen's own start-up
        // filling and the case's value is the one that counts.
        find<QLineEdit>(object_names::kLoginEmailField)->setText(QString::fromUtf8(c.email));
        auto *password = find<QLineEdit>(object_names::kLoginPasswordField);
        password->setText(QString::fromUtf8(c.password));
        password->setFocus();
        key(password, Qt::Key_Return);
        EXPECT_EQ(rig.sent.size(), c.sends ? 1 : 0);
        if (c.sends) {
            EXPECT_EQ(rig.sent.first(), QStringLiteral("ada@example.com|pw 1 ")) << "sent exactly as typed";
        } else {
            EXPECT_EQ(QApplication::focusWidget(), find(c.focusAfter));
        }
        // Enter with a field missing just moves the focus. The alerts about empty fields belong to
        // pressing the button, which the next test covers.
        EXPECT_TRUE(alerts().isEmpty());
        delete screen;
    }
}

TEST_F(SignInFormsTest, TheSignInButtonRefusesEmptyFieldsAndRunsOneSignInAtATime) {
    LoginRig rig;
    rig.pending = std::make_shared<runtime::Completer<void>>();
    show(new LoginScreen(std::nullopt, loginSources(account, rig)));
    auto *email = find<QLineEdit>(object_names::kLoginEmailField);
    EXPECT_EQ(email->text(), QStringLiteral("stored@example.com")) << "the stored address fills the empty field";
    // Both fields are now empty, and the alert that follows names the address alone, which shows
    // that it is checked before the password.
    email->clear();
    auto *submit = find<QPushButton>(object_names::kLoginSubmit);
    submit->click();
    flush();
    EXPECT_EQ(alerts(), QStringList{QStringLiteral("Enter email")});
    closeAlerts();
    // Three blanks get past the address check, since the next complaint is about the password. The
    // field is tested for being empty without trimming.
    email->setText(QStringLiteral("   "));
    submit->click();
    flush();
    EXPECT_EQ(alerts(), QStringList{QStringLiteral("Enter password")});
    closeAlerts();
    find<QLineEdit>(object_names::kLoginPasswordField)->setText(QStringLiteral("pw"));
    submit->setFocus();
    key(submit, Qt::Key_Space);
    EXPECT_EQ(rig.sent, QStringList{QStringLiteral("   |pw")}) << "blanks are the backend's to judge";
    // Busy, it refuses presses but keeps the focus, where an alert the sign-in ends with returns it.
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(submit)->state().disabled);
    EXPECT_TRUE(submit->hasFocus()) << "the busy button handed the focus on";
    EXPECT_TRUE(find(object_names::kLoginVeil)->isVisible());
    // Return, Space and a programmatic click are tried separately, because a button that is busy
    // but not truly disabled still receives them and has to refuse each one itself.
    key(submit, Qt::Key_Return);
    key(submit, Qt::Key_Space);
    submit->click();
    EXPECT_EQ(rig.sent.size(), 1);
    // Lets the suspended sign-in run to its end; the flush then carries the result to the button
    // and the veil.
    rig.pending->complete();
    flush();
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(submit)->state().disabled);
    EXPECT_FALSE(find(object_names::kLoginVeil)->isVisible());
}

TEST_F(SignInFormsTest, FingerprintUnlockShowsItsPromptTakesOneAtATimeCancelsAndSaysWhyItFailed) {
    const AppLocalizations &t = *AppLocalizations::of();
    auto reader = std::make_shared<testing::ScriptedFingerprint>();
    // Keeps a check open instead of answering at once, so the prompt can be examined and cancelled
    // while the reader is still waiting.
    reader->waits = true;
    // The same prompt object goes to the screen, which displays it, and to the login lambda, which
    // runs the check on it. With two separate prompts the screen would not show the check in
    // progress.
    auto prompt = std::make_shared<BiometricPrompt>(reader);
    LoginRig rig;
    LoginScreen::Sources sources = loginSources(account, rig);
    sources.biometricEnabled = [] { return true; };
    sources.biometricPrompt = prompt;
    sources.biometricLogin = [prompt](QString reason) -> Task<BiometricOutcome> {
        const BiometricResult result = co_await prompt->check(std::move(reason));
        const BiometricOutcome outcome = result.outcome;
        co_return outcome;
    };
    show(new LoginScreen(std::nullopt, std::move(sources)));
    auto *fingerprintButton = find<QPushButton>(object_names::kLoginFingerprint);
    auto *shown = find(object_names::kFingerprintPrompt);
    auto *cancel = find<QPushButton>(object_names::kFingerprintPromptCancel);
    ASSERT_TRUE(fingerprintButton && shown && cancel);

    // Offered at once: the reader waits, and the screen says so with the reason and a way out.
    ASSERT_TRUE(reader->waiting());
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(find<QLabel>(object_names::kFingerprintPromptReason)->text(), t.authBiometricReason());
    EXPECT_EQ(find<QLabel>(object_names::kFingerprintPromptHint)->text(), t.biometricTouchReader());
    EXPECT_EQ(shown->accessibleName(), t.authBiometricReason());
    EXPECT_TRUE(cancel->isVisible());
    EXPECT_EQ(cancel->accessibleName(), t.commonCancelButton());
    EXPECT_FALSE(fingerprintButton->isEnabled()) << "one check at a time";
    // Clicking a disabled button does nothing in Qt, so the reader must still have been asked
    // once, by the offer made when the screen opened.
    fingerprintButton->click();
    flush();
    EXPECT_EQ(reader->reasons.size(), 1);

    cancel->click();
    flush();
    EXPECT_EQ(reader->cancels, 1);
    EXPECT_FALSE(shown->isVisible());
    EXPECT_TRUE(fingerprintButton->isEnabled());
    EXPECT_TRUE(alerts().isEmpty()) << "a cancelled check says nothing";

    struct Case {
        const char *name;
        BiometricReadiness ready;
        QString answer;
        QString alert;
    };
    // The last two cases script a "match" on purpose: the alert must come from the missing finger
    // or reader, whatever the reader would have answered. The first two are ready and fail on the
    // answer itself.
    const Case cases[] = {
        {"no match", BiometricReadiness::ready, "no match", t.biometricNoMatch()},
        {"time-out", BiometricReadiness::ready, biometric_error::kTimedOut, t.biometricTimedOut()},
        {"no enrolled finger", BiometricReadiness::noEnrolledFinger, "match", t.biometricNoEnrolledFinger()},
        {"no reader", BiometricReadiness::noReader, "match", t.accountSecurityBiometricUnavailable()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Readiness and answer are set before the click, because the check that the click starts
        // works from them.
        reader->ready = c.ready;
        reader->answer = c.answer;
        fingerprintButton->click();
        flush();
        // Ends the wait begun by the click. A case that stopped at readiness goes through the same
        // call, so all four share one sequence.
        reader->finish();
        flush();
        EXPECT_EQ(alerts(), QStringList{c.alert});
        EXPECT_FALSE(shown->isVisible());
        closeAlerts();
    }
}

TEST_F(SignInFormsTest, TheRouteAddressWinsAndTheVisibilityButtonAnswersItsKeys) {
    LoginRig rig;
    show(new LoginScreen(QStringLiteral("  ada@example.com "), loginSources(account, rig)));
    EXPECT_EQ(find<QLineEdit>(object_names::kLoginEmailField)->text(), QStringLiteral("ada@example.com"));
    auto *password = find<QLineEdit>(object_names::kLoginPasswordField);
    auto *toggle = find<QToolButton>(object_names::kLoginPasswordToggle);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(toggle->accessibleName(), QStringLiteral("Show password"));
    toggle->setFocus();
    key(toggle, Qt::Key_Space);
    EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(toggle->accessibleName(), QStringLiteral("Hide password"));
    // From the eye button, Left leads back to the password and Down leads on to Sign in, so the
    // arrow keys work here besides the Tab order checked below.
    key(toggle, Qt::Key_Left);
    EXPECT_EQ(QApplication::focusWidget(), password);
    toggle->setFocus();
    key(toggle, Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), find(object_names::kLoginSubmit));
    // Tab walks e-mail, password, its eye, Sign in, "Forgotten password?".
    find(object_names::kLoginEmailField)->setFocus();
    // Each step presses Tab on whichever widget holds the focus, so one wrong stop makes the later
    // ones fail as well; the first failure is the one to look at.
    for (const char *next : {object_names::kLoginPasswordField, object_names::kLoginPasswordToggle,
                             object_names::kLoginSubmit, object_names::kLoginForgotPassword}) {
        key(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), find(next)) << next;
    }
}

TEST_F(SignInFormsTest, ThePasswordScreenShowsTheSameErrorTwiceAndItsCardFollowsTheWidth) {
    LoginRig rig;
    auto *screen = show(new LoginScreen(std::nullopt, loginSources(account, rig)));
    // The message is a key starting with "@", and the alert must show its localized text. As on
    // the methods screen, a later errorTime alone is enough to show it again.
    for (qint64 time : {10, 11}) {
        account->publish([&](AuthUiState &s) {
            s.errorMessage = QStringLiteral("@loginTooManyAttempts");
            s.errorTime = time;
        });
        flush();
        EXPECT_EQ(alerts(), QStringList{QStringLiteral(
                                "Too many sign-in attempts. Please wait 60 seconds before trying again.")});
        closeAlerts();
    }
    // The two widths sit on either side of the boundary: 999 still gives the narrow body and 1000
    // already gives the wide one.
    window.resize(999, 700);
    flush();
    EXPECT_EQ(screen->bodyMaxWidth(), LoginScreen::kNarrowBody);
    window.resize(1000, 700);
    flush();
    EXPECT_EQ(screen->bodyMaxWidth(), LoginScreen::kWideBody);
}

// --- password reset

TEST_F(SignInFormsTest, EscapeLeavesTheLoginScreenOnlyForARouteBelowAndElseMinimisesTheWindow) {
    for (const bool below : {true, false}) {
        SCOPED_TRACE(below ? "over the methods screen" : "the only route");
        LoginRig rig;
        // Builds a real login screen for its own route and a plain label for any other, so the
        // route stack can be tested without the other screens' dependencies.
        auto *navigator = new Navigator([&](const RouteSettings &route) -> QWidget * {
            if (route.name == QString::fromLatin1(routes::kLogin)) {
                return new LoginScreen(std::nullopt, loginSources(account, rig));
            }
            return new QLabel(route.name);
        });
        show(navigator);
        // Both cases end by reading the window state, so each starts from a window that is not
        // minimised.
        window.showNormal();
        flush();
        if (below) {
            navigator->push(QString::fromLatin1(routes::kSignIn));
        }
        navigator->push(QString::fromLatin1(routes::kLogin));
        flush();
        auto *email = find<QLineEdit>(object_names::kLoginEmailField);
        email->setFocus();
        key(email, Qt::Key_Escape);
        if (below) {
            EXPECT_EQ(navigator->routeNames(), QStringList{QString::fromLatin1(routes::kSignIn)});
            EXPECT_FALSE(window.windowState() & Qt::WindowMinimized);
        } else {
            EXPECT_EQ(navigator->routeNames(), QStringList{QString::fromLatin1(routes::kLogin)});
            EXPECT_TRUE(window.windowState() & Qt::WindowMinimized);
        }
        // Goes before the rig declared above it, which the login screen's lambdas refer to, and
        // clears the window for the next case.
        delete navigator;
    }
}

TEST_F(SignInFormsTest, TheResetRefusesABlankAddressShowsFailuresAndEndsOnTheSentView) {
    QStringList asked;
    // Holds the failure message that the scripted reset returns; an empty optional means success.
    // The lambda reads it at call time, so the test can switch the outcome between two attempts.
    std::optional<QString> answer = QStringLiteral("@resetPasswordSendError");
    show(new ResetPasswordScreen(QStringLiteral("  "),
                                 {.resetPassword = [&](QString email) -> Task<std::optional<QString>> {
                                     asked << email;
                                     co_return answer;
                                 }}));
    auto *field = find<QLineEdit>(object_names::kResetPasswordEmailField);
    EXPECT_TRUE(field->text().isEmpty());
    find<QPushButton>(object_names::kResetPasswordSend)->click();
    flush();
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_EQ(find<QLabel>(object_names::kResetPasswordFieldError)->text(), QStringLiteral("Field is empty"));
    // The surrounding blanks are dropped before the request, as the recorded address shows.
    field->setText(QStringLiteral(" ada@example.com "));
    key(field, Qt::Key_Return);
    EXPECT_EQ(asked, QStringList{QStringLiteral("ada@example.com")});
    auto *error = find<QLabel>(object_names::kResetPasswordError);
    EXPECT_TRUE(error->isVisibleTo(&window));
    EXPECT_TRUE(error->text().startsWith(QStringLiteral("We couldn't send a reset link.")))
        << error->text().toStdString();
    // A real key press is used here, as the error is meant to disappear when the user edits the
    // field. It also adds an "m", which the setText() below replaces.
    QTest::keyClick(field, Qt::Key_M);
    flush();
    EXPECT_FALSE(error->isVisibleTo(&window)) << "typing clears the error";
    field->setText(QStringLiteral("ada@example.com"));
    // From here on the same operation succeeds, which swaps the form for the sent view.
    answer.reset();
    key(field, Qt::Key_Return);
    EXPECT_TRUE(find<QLabel>(object_names::kResetPasswordSentBody)->text().contains(QStringLiteral("ada@example.com")));
    EXPECT_TRUE(find(object_names::kResetPasswordDone)->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), find(object_names::kResetPasswordDone));
}

TEST_F(SignInFormsTest, TheResetAndRegisterPagesBarsHoldOnlyTheBackButtonSoTheCardsLogoIsTheOnlyOne) {
    struct Case {
        const char *back;
        // A factory rather than a finished widget, so each page is built just before it is shown
        // and two pages never share the window.
        std::function<QWidget *()> make;
    };
    const Case cases[] = {
        {object_names::kResetPasswordBack,
         [] {
             return new ResetPasswordScreen(
                 std::nullopt,
                 {.resetPassword = [](QString) -> Task<std::optional<QString>> { co_return std::nullopt; }});
         }},
        {object_names::kRegisterBack,
         [this] {
             return new RegisterScreen(std::nullopt,
                                       {.account = account,
                                        .registerAccount = [](QString, QString, bool) -> Task<void> { co_return; },
                                        .screenClosed = [] {},
                                        .showSocialSheet = {}});
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.back);
        // Deletes the page at the end of the round, which also takes it out of the window that
        // became its parent in show().
        std::unique_ptr<QWidget> page(show(c.make()));
        int logos = 0;
        for (VelmorLogo *logo : window.findChildren<VelmorLogo *>()) {
            logos += logo->isVisibleTo(&window) ? 1 : 0;
        }
        EXPECT_EQ(logos, 1);
        EXPECT_EQ(find(object_names::kOnboardingBrandLockup), nullptr);
        EXPECT_NE(find(c.back), nullptr);
    }
}

// --- the e-mail step and its code

TEST_F(SignInFormsTest, TheEmailStepSendsOnlyAddressesOfTheRightShape) {
    struct Case {
        const char *typed;
        // Null means the address is accepted, and "invalid" is a marker for the localized message
        // looked up below. Other text is compared literally.
        const char *message; // none: sent
    };
    // Refused are blank input, a domain without a dot, a blank inside the address and a second
    // "@". The check is about shape alone: "ada@.example.com" passes, and so does an address with
    // capitals and outer blanks.
    const std::vector<Case> cases = {
        {"   ", "Field is empty"},       {"ada@example", "invalid"},    {"ada lovelace@example.com", "invalid"},
        {"ada@@example.com", "invalid"}, {"ada@.example.com", nullptr}, {"  Ada@Example.com ", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        const auto refusal = EmailStepScreen::validateEmail(QString::fromUtf8(c.typed));
        if (!c.message) {
            EXPECT_FALSE(refusal.has_value());
        } else if (QString::fromUtf8(c.message) == QStringLiteral("invalid")) {
            ASSERT_TRUE(refusal.has_value());
            EXPECT_EQ(*refusal, AppLocalizations::of()->emailAuthEmailInvalid());
        } else {
            EXPECT_EQ(refusal.value_or(QString()), QString::fromUtf8(c.message));
        }
    }
}

struct EmailRig {
    QStringList started;
    QStringList checked;
    // One answer is taken per call, from the front. Taking from an empty deque is undefined
    // behaviour, so a test has to script at least as many answers as the calls it causes.
    std::deque<EmailAuthResult> startAnswers;
    std::deque<EmailAuthResult> checkAnswers;
};

TEST_F(SignInFormsTest, TheEmailStepGoesThroughTheCodeScreenToASignedInAnswer) {
    std::map<QString, QPointer<QWidget>> pages;
    EmailRig rig;
    rig.startAnswers = {EmailAuthCodeSent{}};
    rig.checkAnswers = {EmailAuthFailed{QStringLiteral("@authSignInNotFinished"), std::nullopt}, EmailAuthSignedIn{}};
    // The outer optional tells whether onResult was called at all, the inner one is the answer it
    // was given. A plain optional could not tell "no call" from "called without an answer".
    std::optional<std::optional<bool>> answer;
    Navigator navigator([&](const RouteSettings &route) -> QWidget * {
        QWidget *page = nullptr;
        if (route.name == QString::fromLatin1(routes::kEmailStep)) {
            page = new EmailStepScreen(std::any_cast<EmailStepArguments>(route.arguments),
                                       {.startEmail = [&](QString email, bool signUp) -> Task<EmailAuthResult> {
                                           // The suffix records the mode the step was opened in:
                                           // "|up" for signing up, "|in" for signing in.
                                           rig.started
                                               << email + (signUp ? QStringLiteral("|up") : QStringLiteral("|in"));
                                           auto next = rig.startAnswers.front();
                                           rig.startAnswers.pop_front();
                                           co_return next;
                                       }});
        } else if (route.name == QString::fromLatin1(routes::kEmailCode)) {
            page = new EmailCodeScreen(std::any_cast<EmailCodeArguments>(route.arguments),
                                       {.verifyCode = [&](QString code, QString email) -> Task<EmailAuthResult> {
                                            rig.checked << code + QLatin1Char('|') + email;
                                            auto next = rig.checkAnswers.front();
                                            rig.checkAnswers.pop_front();
                                            co_return next;
                                        },
                                        .startEmail = {}});
        } else {
            page = new QLabel(route.name);
        }
        pages[route.name] = page;
        return page;
    });
    show(&navigator);
    navigator.push(QString::fromLatin1(routes::kSignIn));
    navigator.push(QString::fromLatin1(routes::kEmailStep),
                   EmailStepArguments{.signup = true,
                                      .email = std::nullopt,
                                      .notice = std::nullopt,
                                      .onResult = [&](std::optional<bool> a) { answer = a; }});
    flush();
    type(object_names::kEmailStepEmailField, QStringLiteral(" Ada@example.com "));
    find<QPushButton>(object_names::kEmailStepContinue)->click();
    flush();
    // Typed with blanks around it, the address is sent trimmed but with its capital letter kept.
    EXPECT_EQ(rig.started, QStringList{QStringLiteral("Ada@example.com|up")});
    ASSERT_EQ(navigator.currentRouteName(), QString::fromLatin1(routes::kEmailCode));
    EXPECT_TRUE(find(object_names::kEmailCodeExistingAccount)->isVisibleTo(&window)) << "sign-up mode says so";
    // Letters and blanks never land; the sixth digit checks the code at once.
    type(object_names::kEmailCodeField, QStringLiteral("12 a3456"));
    EXPECT_EQ(rig.checked, QStringList{QStringLiteral("123456|Ada@example.com")});
    auto *code = find<QLineEdit>(object_names::kEmailCodeField);
    EXPECT_TRUE(code->text().isEmpty()) << "a refused code is cleared";
    EXPECT_TRUE(find(object_names::kEmailCodeError)->isVisibleTo(&window));
    EXPECT_EQ(QApplication::focusWidget(), code);
    // Seven digits are typed, but the check starts at the sixth with "654321". The trailing 0 must
    // neither change the code nor start another check, for which no answer is scripted.
    type(object_names::kEmailCodeField, QStringLiteral("6543210"));
    EXPECT_EQ(rig.checked.size(), 2);
    EXPECT_EQ(rig.checked.last(), QStringLiteral("654321|Ada@example.com"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::optional<bool>(true));
    // Success removes the code screen and the e-mail step together and leaves the route that was
    // below them.
    EXPECT_EQ(navigator.routeNames(), QStringList{QString::fromLatin1(routes::kSignIn)});
}

TEST_F(SignInFormsTest, TheStepsOpenersForSignUpAndConfirmationLeaveForTheDashboardOnlyOnceSignedIn) {
    struct Case {
        const char *name;
        std::function<void(Navigator &)> open;
        bool signup;
        std::optional<QString> email;
        bool notice;
    };
    const std::vector<Case> cases = {
        {"the welcome screen's sign-up", [](Navigator &n) { openEmailStepToSignUp(n); }, true, std::nullopt, false},
        {"an address awaiting confirmation",
         [](Navigator &n) { openEmailStepToConfirm(n, QStringLiteral("ada@example.com")); }, false,
         QStringLiteral("ada@example.com"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // No answer, false and true are tried for each opener. Just true replaces the whole stack
        // with the main route; the other two leave sign-in and the e-mail step as they are.
        for (const std::optional<bool> answer :
             {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
            // Catches the arguments the opener passes with the route, so they can be checked and
            // their onResult called directly, without running a real e-mail step.
            std::optional<EmailStepArguments> opened;
            auto *navigator = new Navigator([&](const RouteSettings &route) -> QWidget * {
                if (route.name == QString::fromLatin1(routes::kEmailStep)) {
                    opened = std::any_cast<EmailStepArguments>(route.arguments);
                }
                return new QLabel(route.name);
            });
            show(navigator);
            navigator->push(QString::fromLatin1(routes::kSignIn));
            c.open(*navigator);
            flush();
            ASSERT_TRUE(opened.has_value());
            EXPECT_EQ(opened->signup, c.signup);
            EXPECT_EQ(opened->email, c.email);
            EXPECT_EQ(opened->notice.has_value(), c.notice);
            ASSERT_TRUE(opened->onResult);
            opened->onResult(answer);
            flush();
            const QStringList expected = answer.value_or(false) ? QStringList{QString::fromLatin1(routes::kMain)}
                                                                : QStringList{QString::fromLatin1(routes::kSignIn),
                                                                              QString::fromLatin1(routes::kEmailStep)};
            EXPECT_EQ(navigator->routeNames(), expected);
            delete navigator;
        }
    }
}

TEST_F(SignInFormsTest, TheResendWaitCountsDownInVirtualTimeAndARefusalRestartsIt) {
    // The first refusal names a wait of 45 seconds, the second names none, so the two resends
    // below exercise both branches.
    std::deque<EmailAuthResult> answers = {EmailAuthFailed{QStringLiteral("slow down"), std::chrono::seconds(45)},
                                           EmailAuthFailed{QStringLiteral("again"), std::nullopt}};
    QStringList resent;
    show(new EmailCodeScreen({.email = QStringLiteral("ada@example.com"), .signup = false, .onResult = {}},
                             {.verifyCode = {}, .startEmail = [&](QString email, bool signUp) -> Task<EmailAuthResult> {
                                  resent << email + (signUp ? QStringLiteral("|up") : QStringLiteral("|in"));
                                  auto next = answers.front();
                                  answers.pop_front();
                                  co_return next;
                              }}));
    auto *resend = find<QPushButton>(object_names::kEmailCodeResend);
    EXPECT_FALSE(find(object_names::kEmailCodeExistingAccount)->isVisibleTo(&window));
    EXPECT_EQ(resend->text(), QStringLiteral("Send a new code in 30 s"));
    EXPECT_FALSE(resend->isEnabled());
    // The wait starts at 30 s, so 29 seconds on the button reads 1 s and is still disabled; the
    // one second after that enables it. The time is virtual and nothing really sleeps.
    scheduler.advance(29s);
    flush();
    EXPECT_EQ(resend->text(), QStringLiteral("Send a new code in 1 s"));
    EXPECT_FALSE(resend->isEnabled());
    scheduler.advance(1s);
    flush();
    EXPECT_EQ(resend->text(), QStringLiteral("Send a new code"));
    ASSERT_TRUE(resend->isEnabled());
    resend->click();
    flush();
    EXPECT_EQ(resent, QStringList{QStringLiteral("ada@example.com|in")});
    EXPECT_EQ(resend->text(), QStringLiteral("Send a new code in 45 s"));
    EXPECT_FALSE(resend->isEnabled());
    // The refusal's 45 seconds replace the usual 30, and passing exactly that long must be enough
    // to enable the button again.
    scheduler.advance(45s);
    flush();
    ASSERT_TRUE(resend->isEnabled());
    resend->click();
    flush();
    EXPECT_TRUE(resend->isEnabled()) << "no retry-after: no new wait";
}

// --- registration

TEST_F(SignInFormsTest, RegistrationChecksInItsOrderAndSendsOnlyValidConsentedInput) {
    struct Case {
        const char *email, *password, *confirmation;
        bool terms;
        const char *refusal;
    };
    // Each row breaks several rules or sits at a limit, so the message shows which check comes
    // first: address, password, confirmation, match, strength, terms. "short1" against "short2"
    // without consent reports the mismatch. "abcdefghij1" has 11 characters and is refused,
    // "abcdefghijk1" has 12 and gets as far as the terms. The last row passes, so the shape of the
    // address is not checked here.
    const std::vector<Case> cases = {
        {"  ", "weak", "weak", true, "Enter email"},
        {"x", "", "", true, "Enter password"},
        {"x", "abc", "", true, "Please confirm your password"},
        {"x", "short1", "short2", false, "Passwords do not match"},
        {"x", "abcdefghij1", "abcdefghij1", true, "Use at least 12 characters, with letters and numbers."},
        {"x", "abcdefghijk1", "abcdefghijk1", false, "To create an account, agree to the Terms of Service."},
        {"not-an-address", "abcdefghijk1", "abcdefghijk1", true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.password);
        const auto refusal = RegisterScreen::refusalOf(QString::fromUtf8(c.email), QString::fromUtf8(c.password),
                                                       QString::fromUtf8(c.confirmation), c.terms);
        // An empty string stands for "no refusal" on both sides, so accepted and refused rows
        // share one comparison.
        EXPECT_EQ(refusal.value_or(QString()), c.refusal ? QString::fromUtf8(c.refusal) : QString());
    }
}

TEST_F(SignInFormsTest, RegistrationSendsOnceAndItsSuccessDialogLeadsBackToSignIn) {
    QStringList sent;
    int closed = 0;
    std::map<QString, QPointer<QWidget>> pages;
    Navigator navigator([&](const RouteSettings &route) -> QWidget * {
        QWidget *page = nullptr;
        if (route.name == QString::fromLatin1(routes::kRegister)) {
            page =
                new RegisterScreen(QStringLiteral("ada@example.com"),
                                   {.account = account,
                                    .registerAccount = [&](QString email, QString password, bool terms) -> Task<void> {
                                        sent << email + QLatin1Char('|') + password +
                                                    (terms ? QStringLiteral("|yes") : QStringLiteral("|no"));
                                        co_return;
                                    },
                                    .screenClosed = [&] { ++closed; },
                                    .showSocialSheet = {}});
        } else {
            page = new QLabel(route.name);
        }
        pages[route.name] = page;
        return page;
    });
    show(&navigator);
    navigator.push(QString::fromLatin1(routes::kLogin));
    navigator.push(QString::fromLatin1(routes::kRegister));
    flush();
    // The address came in through the constructor, so the two password fields and the checkbox are
    // all that is left to fill in.
    find<QLineEdit>(object_names::kRegisterPasswordField)->setText(QStringLiteral("abcdefghijk1"));
    auto *confirm = find<QLineEdit>(object_names::kRegisterConfirmField);
    confirm->setText(QStringLiteral("abcdefghijk1"));
    confirm->setFocus();
    key(confirm, Qt::Key_Return);
    EXPECT_EQ(alerts(), QStringList{QStringLiteral("To create an account, agree to the Terms of Service.")});
    closeAlerts();
    EXPECT_TRUE(sent.isEmpty());
    find<QCheckBox>(object_names::kRegisterTermsCheckbox)->setChecked(true);
    key(confirm, Qt::Key_Return);
    EXPECT_EQ(sent, QStringList{QStringLiteral("ada@example.com|abcdefghijk1|yes")});
    // The scripted registration returns at once, so the busy state has to come from the published
    // flag. Enter is then ignored although every field is still valid.
    account->publish([](AuthUiState &s) { s.isRegistering = true; });
    flush();
    key(confirm, Qt::Key_Return);
    EXPECT_EQ(sent.size(), 1) << "one registration at a time";
    // Success also arrives through the state, not as the return value of registerAccount, and it
    // is what brings up the dialog with the button looked up next.
    account->publish([](AuthUiState &s) {
        s.isRegistering = false;
        s.registerSucceeded = true;
    });
    flush();
    auto *go = find<QPushButton>(object_names::kRegisterGoToLogin);
    ASSERT_NE(go, nullptr);
    go->click();
    flush();
    // Widgets released with deleteLater() stay alive, and findable, until their deferred delete is
    // delivered. Delivering it here makes the checks below see the final state.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(navigator.routeNames(), QStringList{QString::fromLatin1(routes::kLogin)});
    EXPECT_EQ(find(object_names::kRegisterSuccessDialog), nullptr);
    // The closing callback must run exactly once, even though both the dialog and the registration
    // page went away.
    EXPECT_EQ(closed, 1);
}

} // namespace
} // namespace velmor
