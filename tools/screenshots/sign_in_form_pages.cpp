/*
 * Registers the sign-in, password reset, e-mail and registration screens in their various states,
 * each built by a factory for a given size. The factories fill in the real screens' fields and
 * press their buttons, while the sources answer with fixed results. Account errors are instead
 * laid over a finished screen as an alert. The two states that must be caught midway, signing in
 * and waiting for a finger, hang on an answer that is held back on a virtual clock and given when
 * the root is deleted. The event loop is run between steps, so that each one finds the screen as
 * the one before left it.
 */
#include "sign_in_form_pages.h"

#include "fixture_registry.h"
#include "l10n/app_localizations.h"
#include "pending_answer.h"
#include "ui/common/platform_alert.h"
#include "ui/object_names.h"
#include "ui/sign_in/email_code_screen.h"
#include "ui/sign_in/email_step_screen.h"
#include "ui/sign_in/login_screen.h"
#include "ui/sign_in/registration_screen.h"
#include "ui/sign_in/reset_password_screen.h"
#include "ui/sign_in/sign_in_methods_screen.h"
#include "waiting_reader.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmor::screenshots {

namespace {

using runtime::Task;

// Makes emit callable from outside, so that a fixture can change the account after its screen is
// built, as registration() does.
class FixtureAccount final : public runtime::StateHolder<AuthUiState> {
public:
    explicit FixtureAccount(AuthUiState state) : StateHolder(std::move(state)) {}
    using StateHolder::emit;
};

// Sign-in and sign-up are separate flags, so all four are set for the social buttons to be offered
// on either kind of screen.
AuthUiState socialOffered() {
    AuthUiState state;
    state.googleSignInAvailable = state.appleSignInAvailable = true;
    state.googleSignUpAvailable = state.appleSignUpAvailable = true;
    return state;
}

// Handles what is pending now, in several rounds for events that post others. Work queued on a
// fixture's own clock is not run by this.
void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
}

// Searches the whole tree below the root by object name and type. It gives null when either does
// not fit, so callers that use the result directly need the part to exist.
template<typename W = QWidget>
W *part(QWidget *root, const char *name) {
    return root->findChild<W *>(QString::fromLatin1(name));
}

// `alert` (a message token or text) over the screen, as its account's error would show it.
std::unique_ptr<QWidget> withAlert(std::unique_ptr<QWidget> root, QWidget *screen,
                                   const std::optional<QString> &alert) {
    // The screen settles first, so the alert comes over a finished form; with no alert this is all
    // that happens.
    settle();
    if (alert) {
        (void)showPlatformAwareError(screen, *alert);
        settle();
    }
    return root;
}

FixtureFactory methods() {
    // The social sheet is left without a handler, as this picture presses none of the buttons.
    return [](QSize size) {
        auto *screen = new SignInMethodsScreen({.account = std::make_shared<FixtureAccount>(socialOffered()),
                                                .showSocialSheet = {},
                                                .deviceSignInOffered = true});
        return withAlert(framed(size, screen), screen, std::nullopt);
    };
}

FixtureFactory login(std::optional<QString> alert) {
    return [alert](QSize size) {
        LoginScreen::Sources sources;
        // No login source is set: the picture does not submit the form, and the error arrives as
        // an alert instead.
        sources.account = std::make_shared<FixtureAccount>(socialOffered());
        auto *screen = new LoginScreen(QStringLiteral("ada@example.com"), sources);
        auto root = framed(size, screen);
        part<QLineEdit>(root.get(), object_names::kLoginPasswordField)->setText(QStringLiteral("correct horse 1"));
        return withAlert(std::move(root), screen, alert);
    };
}

// Signing in: the form under its veil while the sign-in runs.
std::unique_ptr<QWidget> loginSigningIn(QSize size) {
    auto *pending = new PendingAnswer<bool>(false);
    LoginScreen::Sources sources;
    sources.account = std::make_shared<FixtureAccount>(socialOffered());
    // Ends only when the held answer is given, which keeps the screen in its signing-in state. The
    // answer's value is not used.
    sources.login = [pending](QString, QString) -> Task<void> { co_await pending->wait(); };
    auto *screen = new LoginScreen(QStringLiteral("ada@example.com"), sources);
    auto root = framed(size, screen);
    // The root's last child, so it goes after the screen.
    pending->setParent(root.get());
    part<QLineEdit>(root.get(), object_names::kLoginPasswordField)->setText(QStringLiteral("correct horse 1"));
    {
        // Covers just the click and what follows from it, so the sign-in runs on the fixture's
        // clock and the scope has ended before the root is returned.
        const runtime::ScopedScheduler clock(pending->time);
        part<QPushButton>(root.get(), object_names::kLoginSubmit)->click();
        settle();
    }
    return root;
}

// Fingerprint unlock: the prompt while the reader waits for a finger.
std::unique_ptr<QWidget> loginFingerprint(QSize size) {
    auto *pending = new PendingAnswer<bool>(false);
    std::shared_ptr<BiometricPrompt> prompt;
    {
        const runtime::ScopedScheduler clock(pending->time);
        // Built under the same clock on which its check runs below, although the two scopes are
        // separate.
        prompt = std::make_shared<BiometricPrompt>(std::make_shared<WaitingReader>(pending));
    }
    LoginScreen::Sources sources;
    sources.account = std::make_shared<FixtureAccount>(socialOffered());
    sources.biometricEnabled = [] { return true; };
    sources.biometricPrompt = prompt;
    sources.biometricLogin = [prompt](QString reason) -> Task<BiometricOutcome> {
        // Copied into the coroutine's own frame before it suspends. At teardown the screen goes
        // first, and with it the closure that holds prompt; only then is the answer given and the
        // coroutine resumed, so it must not depend on the capture.
        const std::shared_ptr<BiometricPrompt> held = prompt;
        const BiometricResult result = co_await held->check(std::move(reason));
        const BiometricOutcome outcome = result.outcome;
        co_return outcome;
    };
    auto *screen = new LoginScreen(QStringLiteral("ada@example.com"), sources);
    auto root = framed(size, screen);
    // Parented after the screen, so the root deletes it later and its destructor can still finish
    // the check that is waiting.
    pending->setParent(root.get());
    {
        // Shown here: the check starts after the screen's first frame, on the fixture's clock.
        const runtime::ScopedScheduler clock(pending->time);
        root->setAttribute(Qt::WA_DontShowOnScreen);
        root->show();
        settle();
        // The order matters: the first settle draws the frame that lets the check start, this runs
        // what the check queued on the virtual clock, and the last settle lays out the prompt.
        pending->time.runReady();
        settle();
    }
    return root;
}

// The two optionals choose the state. No typed value leaves the form untouched. A typed value,
// even an empty one, presses Send, and the answer is then the error to show, or none when the mail
// counts as sent.
FixtureFactory reset(std::optional<QString> typed, std::optional<QString> answer) {
    return [typed, answer](QSize size) {
        auto *screen = new ResetPasswordScreen(
            typed, {.resetPassword = [answer](QString) -> Task<std::optional<QString>> { co_return answer; }});
        auto root = framed(size, screen);
        settle();
        // Tests whether a value was given, not whether it has text: the empty-field picture
        // depends on the press.
        if (typed) {
            part<QPushButton>(root.get(), object_names::kResetPasswordSend)->click();
        }
        settle();
        return root;
    };
}

// The notice is shown from the start, while the answer matters only when an address is typed and
// Continue is pressed.
FixtureFactory emailStep(bool signup, std::optional<QString> notice, std::optional<QString> typed,
                         std::optional<EmailAuthResult> answer) {
    return [=](QSize size) {
        auto *screen = new EmailStepScreen({.signup = signup, .email = std::nullopt, .notice = notice, .onResult = {}},
                                           {.startEmail = [answer](QString, bool) -> Task<EmailAuthResult> {
                                               // With no answer given, a request counts as
                                               // successful. The picture of the incomplete address
                                               // "ada@example" therefore brings no error of its
                                               // own: what it shows comes from the screen's check.
                                               co_return answer.value_or(EmailAuthResult(EmailAuthCodeSent{}));
                                           }});
        auto root = framed(size, screen);
        settle();
        if (typed) {
            part<QLineEdit>(root.get(), object_names::kEmailStepEmailField)->setText(*typed);
            part<QPushButton>(root.get(), object_names::kEmailStepContinue)->click();
        }
        settle();
        return root;
    };
}

FixtureFactory emailCode(bool signup, std::optional<QString> wrong) {
    return [=](QSize size) {
        auto *screen =
            new EmailCodeScreen({.email = QStringLiteral("ada@example.com"), .signup = signup, .onResult = {}},
                                {.verifyCode = [wrong](QString, QString) -> Task<EmailAuthResult> {
                                     // Every code that reaches this source is refused. The text is
                                     // empty only when no error was given, and that case types a
                                     // code too short to be sent.
                                     co_return EmailAuthFailed{wrong.value_or(QString()), std::nullopt};
                                 },
                                 .startEmail = {}});
        auto root = framed(size, screen);
        settle();
        if (wrong) {
            // No button is pressed: entering all six digits is what makes the screen verify the
            // code. The four digits of the other branch leave it waiting for more.
            part<QLineEdit>(root.get(), object_names::kEmailCodeField)->setText(QStringLiteral("123456"));
        } else {
            part<QLineEdit>(root.get(), object_names::kEmailCodeField)->setText(QStringLiteral("1234"));
        }
        settle();
        return root;
    };
}

// Fills in a form that could be submitted but does not press Create. Success is shown by changing
// the account's state, so registerAccount can stay empty.
FixtureFactory registration(std::optional<QString> alert, bool succeeded) {
    return [=](QSize size) {
        auto account = std::make_shared<FixtureAccount>(socialOffered());
        auto *screen =
            new RegisterScreen(QStringLiteral("ada@example.com"),
                               {.account = account, .registerAccount = {}, .screenClosed = {}, .showSocialSheet = {}});
        auto root = framed(size, screen);
        part<QLineEdit>(root.get(), object_names::kRegisterPasswordField)->setText(QStringLiteral("correct horse 1"));
        part<QLineEdit>(root.get(), object_names::kRegisterConfirmField)->setText(QStringLiteral("correct horse 1"));
        part<QCheckBox>(root.get(), object_names::kRegisterTermsCheckbox)->setChecked(true);
        settle();
        if (succeeded) {
            // Starts from a copy of the current state, so the social flags stay as they were and
            // only the success flag differs.
            AuthUiState next = account->state();
            next.registerSucceeded = true;
            // The screen and this factory share the account, so the screen hears of the change as
            // it would from the real one.
            account->emit(next);
            settle();
        }
        return withAlert(std::move(root), screen, alert);
    };
}

// Passwords that differ, refused by the screen itself when the person presses "Create account".
std::unique_ptr<QWidget> registrationMismatch(QSize size) {
    auto account = std::make_shared<FixtureAccount>(socialOffered());
    auto *screen =
        new RegisterScreen(QStringLiteral("ada@example.com"),
                           {.account = account, .registerAccount = {}, .screenClosed = {}, .showSocialSheet = {}});
    auto root = framed(size, screen);
    part<QLineEdit>(root.get(), object_names::kRegisterPasswordField)->setText(QStringLiteral("correct horse 1"));
    // Differs from the first password in its last character only. Since the screen refuses the
    // pair before registering, no registerAccount source is needed.
    part<QLineEdit>(root.get(), object_names::kRegisterConfirmField)->setText(QStringLiteral("correct horse 2"));
    part<QCheckBox>(root.get(), object_names::kRegisterTermsCheckbox)->setChecked(true);
    // The fields and the checkbox take effect before the press, so that the differing passwords
    // are the one thing left to refuse.
    settle();
    part<QPushButton>(root.get(), object_names::kRegisterCreate)->click();
    settle();
    return root;
}

} // namespace

void registerSignInFormFixtures(FixtureRegistry &registry) {
    // Some entries call a function that returns a factory, while others, such as loginSigningIn,
    // are factories themselves and are passed uncalled.
    registry.add(QStringLiteral("sign-in-methods"), methods());
    registry.add(QStringLiteral("login"), login(std::nullopt));
    registry.add(QStringLiteral("login-signing-in"), loginSigningIn);
    registry.add(QStringLiteral("login-fingerprint"), loginFingerprint);
    // The alerts are message tokens, marked by the leading @, so the wording is looked up when the
    // alert is shown.
    registry.add(QStringLiteral("login-wrong-password"), login(QStringLiteral("@loginInvalidCredentials")));
    registry.add(QStringLiteral("login-rate-limited"), login(QStringLiteral("@loginTooManyAttempts")));
    registry.add(QStringLiteral("login-offline"), login(QStringLiteral("@apiNoConnection")));
    registry.add(QStringLiteral("reset-password"), reset(std::nullopt, std::nullopt));
    registry.add(QStringLiteral("reset-password-empty"), reset(QString(), std::nullopt));
    registry.add(QStringLiteral("reset-password-error"),
                 reset(QStringLiteral("ada@example.com"), QStringLiteral("@resetPasswordSendError")));
    registry.add(QStringLiteral("reset-password-sent"), reset(QStringLiteral("ada@example.com"), std::nullopt));
    registry.add(QStringLiteral("email-step-sign-in"), emailStep(false, std::nullopt, std::nullopt, std::nullopt));
    registry.add(QStringLiteral("email-step-sign-up"), emailStep(true, std::nullopt, std::nullopt, std::nullopt));
    // This notice is finished text, read while registering, so a language catalogue has to be in
    // scope before this function is called.
    registry.add(QStringLiteral("email-step-confirm"),
                 emailStep(false, AppLocalizations::of()->emailAuthConfirmToContinue(), std::nullopt, std::nullopt));
    registry.add(QStringLiteral("email-step-invalid"),
                 emailStep(false, std::nullopt, QStringLiteral("ada@example"), std::nullopt));
    registry.add(QStringLiteral("email-step-error"),
                 emailStep(false, std::nullopt, QStringLiteral("ada@example.com"),
                           EmailAuthFailed{QStringLiteral("@loginTooManyAttempts"), std::nullopt}));
    registry.add(QStringLiteral("email-code"), emailCode(false, std::nullopt));
    registry.add(QStringLiteral("email-code-sign-up"), emailCode(true, std::nullopt));
    registry.add(QStringLiteral("email-code-wrong"), emailCode(false, QStringLiteral("@authSignInNotFinished")));
    registry.add(QStringLiteral("register"), registration(std::nullopt, false));
    registry.add(QStringLiteral("register-mismatch"), registrationMismatch);
    registry.add(QStringLiteral("register-success"), registration(std::nullopt, true));
}

} // namespace velmor::screenshots
