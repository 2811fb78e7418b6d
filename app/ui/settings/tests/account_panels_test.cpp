// The account security panel over fakes: the password form as typed, sent and answered, the
// visibility of each field, the two-factor and fingerprint switches. The devices block here
// answers an empty list; its own behaviour is covered against the local backend.

#include "api/core/api.h"
#include "blocs/auth/auth_cubit_biometric.h"
#include "l10n/app_localizations.h"
#include "navigation/overlay_host.h"
#include "runtime/errors.h"
#include "services/vpn_service.h"
#include "support/scripted_fingerprint.h"
#include "ui/common/fingerprint_prompt.h"
#include "ui/common/settings_rows.h"
#include "ui/common/tests/kit_widget_test.h"
#include "ui/common/toast.h"
#include "ui/object_names.h"
#include "ui/settings/account_panels.h"

#include <QAccessible>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using runtime::Task;
using testing::flush;
using Field = AccountSecurityPanel::Field;

// Stands in for the device service so that the panel can be built without a backend; the null
// passed to the base is all the set-up it gets.
class NoDevices final : public VpnService {
public:
    NoDevices() : VpnService(nullptr) {}
    Task<QJsonObject> listDevices() override { co_return QJsonObject{}; }
};

// Holds the fakes' state in plain members. The closures given to the panel read those members when
// called, so a test can change an answer after the panel is built.
class AccountSecurityPanelTest : public testing::KitWidgetTest {
public:
    AccountSecuritySources sources() {
        AccountSecuritySources s;
        s.changePassword = [this](QString current, QString next) -> Task<void> {
            // The request is recorded before any failure is thrown, so a refused attempt still
            // counts as sent. The bar between the two passwords keeps blanks at their edges
            // visible in the comparison.
            sent << current + QStringLiteral("|") + next;
            if (failure) {
                std::rethrow_exception(failure);
            }
            co_return;
        };
        s.twoFactor = [] { return false; };
        s.biometric = [this] { return storedBiometric; };
        // A refusing store answers false and leaves storedBiometric untouched; it does not throw.
        // Tests can therefore tell a refused write from one that took place.
        s.setBiometric = [this](bool on) -> Task<bool> {
            if (!storeWorks) {
                co_return false;
            }
            storedBiometric = on;
            co_return true;
        };
        // The fixture keeps its own pointer to the scripted reader, so a test can set its answer
        // and read what it was asked while the prompt is using it.
        s.fingerprint = std::make_shared<BiometricPrompt>(fingerprint);
        s.devices.service = std::make_shared<NoDevices>();
        s.devices.identity = [] {
            runtime::Completer<DeviceIdentity> none;
            // The completer is failed before its future is handed out, so whoever awaits the
            // identity gets the error without waiting on a later event.
            none.completeError(std::make_exception_ptr(std::runtime_error("no identity")));
            return none.future();
        };
        s.devices.adopted = [] { return true; };
        return s;
    }
    // Replaces the pointer without deleting the earlier panel. Tests that need a second one delete
    // the first themselves, so that two panels never share the window and its look-ups.
    AccountSecurityPanel *makePanel() {
        panel = show(new AccountSecurityPanel(sources()));
        return panel;
    }
    void type(Field field, const QString &text) { panel->field(field)->setText(text); }
    QString toastShown() const {
        auto *toast = qobject_cast<Toast *>(overlays.shown(OverlayKind::toast));
        // Gives an empty string when no toast is up, which lets a test compare "no message" and a
        // real message in the same expectation.
        return toast ? toast->message() : QString();
    }
    void closeToasts() {
        // Loops because closing one toast may bring up another. The flush lets each close take
        // effect before the next look, so no message leaks into the following case.
        while (QWidget *shown = overlays.shown(OverlayKind::toast)) {
            overlays.close(shown);
            flush();
        }
    }

    // The window belongs to the base class, so it exists before this host is built on it and
    // outlives it on destruction.
    OverlayHost overlays{&window};
    std::shared_ptr<testing::ScriptedFingerprint> fingerprint = std::make_shared<testing::ScriptedFingerprint>();
    AccountSecurityPanel *panel = nullptr;
    QStringList sent;
    std::exception_ptr failure;
    bool storedBiometric = false;
    bool storeWorks = true;
};

// Runs the whole form through one panel: type three fields, press the button, then compare the
// request, the message, the cleared state and the button. Each case overwrites what the previous
// one left in the fields.
TEST_F(AccountSecurityPanelTest, PasswordChangesAreCheckedSentAsTypedAndAnswered) {
    const auto t = AppLocalizations::of();
    struct Case {
        const char *name;
        QString current, next, confirmation;
        std::exception_ptr failure;
        QString sent; // empty: nothing sent
        QString toast;
        bool cleared;
    };
    // "password 12" has 11 characters and is refused before sending, while "new password 12" has
    // 15 and passes. Among the failures, the backend's words are shown for the 422; the 500 also
    // carries words, but the general message must appear instead.
    const Case cases[] = {
        {"blank current", "   ", "new password 12", "new password 12", {}, {}, t->passwordCurrentRequired(), false},
        {"too short", "old", "password 12", "password 12", {}, {}, t->passwordRuleError(), false},
        {"edge blanks sent as typed",
         " old ",
         " new password 12 ",
         " new password 12 ",
         {},
         " old | new password 12 ",
         t->passwordUpdated(),
         true},
        {"422 with the backend's words", "old", "new password 12", "new password 12",
         std::make_exception_ptr(ApiError(422, std::nullopt, QStringLiteral("The current password is incorrect."))),
         "old|new password 12", QStringLiteral("The current password is incorrect."), false},
        {"403 without words", "old", "new password 12", "new password 12", std::make_exception_ptr(ApiError(403)),
         "old|new password 12", t->passwordUpdateFailed(), false},
        {"500 with words", "old", "new password 12", "new password 12",
         std::make_exception_ptr(ApiError(500, std::nullopt, QStringLiteral("stack trace"))), "old|new password 12",
         t->passwordUpdateFailed(), false},
    };
    makePanel();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both the record and the scripted failure are set per case; a leftover of either would be
        // taken for this case's result.
        sent.clear();
        failure = c.failure;
        type(Field::current, c.current);
        type(Field::next, c.next);
        type(Field::confirmation, c.confirmation);
        panel->updateButton()->click();
        flush();
        // An expected request must be the only one: a double submission would make the list longer
        // and fail here.
        EXPECT_EQ(sent, c.sent.isEmpty() ? QStringList{} : QStringList{c.sent});
        EXPECT_EQ(toastShown(), c.toast);
        // The current password stands for the form: it is emptied after success and kept after a
        // refusal, so the person can correct it and try again.
        EXPECT_EQ(panel->field(Field::current)->text().isEmpty(), c.cleared);
        // Checked after failures too, since a button left disabled by an error would block the
        // next attempt and the next case.
        EXPECT_TRUE(panel->updateButton()->isEnabled());
        closeToasts();
    }
}

TEST_F(AccountSecurityPanelTest, EachFieldShowsItsTextOnItsOwn) {
    makePanel();
    // One field in the middle is switched, so an eye wired to a neighbour or to the whole form
    // would show up in the two fields that must stay masked.
    panel->visibilityButton(Field::next)->click();
    flush();
    EXPECT_EQ(panel->field(Field::next)->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(panel->field(Field::current)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(panel->field(Field::confirmation)->echoMode(), QLineEdit::Password);
    // The button's accessible name must follow the state: once the text is visible, it offers to
    // hide it.
    EXPECT_EQ(panel->visibilityButton(Field::next)->accessibleName(), AppLocalizations::of()->passwordHideTooltip());
}

TEST_F(AccountSecurityPanelTest, EachEyeSitsInsideItsFieldAtItsEnd) {
    for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        SCOPED_TRACE(direction == Qt::LeftToRight ? "ltr" : "rtl");
        // The direction is set for the whole application, and before the panel is built, so the
        // new widgets are laid out in it from the start.
        QGuiApplication::setLayoutDirection(direction);
        // On the first turn panel is still null, and deleting null does nothing; on the second
        // turn this removes the left-to-right panel.
        delete panel;
        makePanel();
        for (const Field which : {Field::current, Field::next, Field::confirmation}) {
            QLineEdit *field = panel->field(which);
            QAbstractButton *eye = panel->visibilityButton(which);
            // Field and eye may have different parents, so both rectangles are mapped to window
            // coordinates before they are compared.
            const QRect eyeRect(eye->mapTo(&window, QPoint(0, 0)), eye->size());
            const QRect fieldRect(field->mapTo(&window, QPoint(0, 0)), field->size());
            EXPECT_TRUE(fieldRect.contains(eyeRect));
            // The end of the field is its right half in left-to-right and its left half in
            // right-to-left, so the comparison of the centres is reversed.
            const bool atEnd = direction == Qt::LeftToRight ? eyeRect.center().x() > fieldRect.center().x()
                                                            : eyeRect.center().x() < fieldRect.center().x();
            EXPECT_TRUE(atEnd);
        }
    }
    // Restores the application-wide direction for later tests. The checks above are non-fatal
    // expectations, so a failed one still reaches this line.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

TEST_F(AccountSecurityPanelTest, EachPasswordFieldKeepsItsOwnAccessibleNameOnceFilled) {
    makePanel();
    const AppLocalizations &t = *AppLocalizations::of();
    const std::pair<Field, QString> fields[] = {{Field::current, t.passwordCurrentLabel()},
                                                {Field::next, t.passwordNewLabel()},
                                                {Field::confirmation, t.passwordConfirmNewLabel()}};
    for (const auto &[field, label] : fields) {
        SCOPED_TRACE(label.toStdString());
        // The name is read after typing because the field's content must not replace its label as
        // the accessible name.
        type(field, QStringLiteral("typed-secret-1"));
        QAccessibleInterface *node = QAccessible::queryAccessibleInterface(panel->field(field));
        EXPECT_EQ(node->role(), QAccessible::EditableText);
        EXPECT_TRUE(node->state().passwordEdit);
        EXPECT_EQ(node->text(QAccessible::Name), label);
        // The typed text contains "secret", so finding that word in the accessible value would
        // mean the password is readable through assistive technology.
        EXPECT_FALSE(node->text(QAccessible::Value).contains(QStringLiteral("secret")));
    }
}

TEST_F(AccountSecurityPanelTest, TheTwoFactorSwitchOnlySaysItIsComing) {
    makePanel();
    panel->twoFactorSwitch()->click();
    flush();
    // The press must not leave the switch on: the source reports two-factor as off, and the
    // message is the whole effect.
    EXPECT_FALSE(panel->twoFactorSwitch()->value());
    EXPECT_EQ(toastShown(), AppLocalizations::of()->accountSecurityTwoFactorComingSoon());
}

TEST_F(AccountSecurityPanelTest, FingerprintSignInIsStoredOnlyAfterAMatchAndAWorkingStoreAndSaysWhyNot) {
    const auto t = AppLocalizations::of();
    using R = BiometricReadiness;
    struct Case {
        const char *name;
        R ready;
        QString answer;
        bool storeWorks;
        bool on;
        QString toast;
    };
    // Each row varies the reader's readiness, its answer or the store, and the switch ends up on
    // in the first row alone. A cancelled check is the one refusal without a message, as the
    // person caused it.
    const Case cases[] = {
        {"matched", R::ready, "match", true, true, {}},
        {"no reader", R::noReader, "match", true, false, t->accountSecurityBiometricUnavailable()},
        {"no enrolled finger", R::noEnrolledFinger, "match", true, false, t->biometricNoEnrolledFinger()},
        {"no match", R::ready, "no match", true, false, t->biometricNoMatch()},
        {"time-out", R::ready, biometric_error::kTimedOut, true, false, t->biometricTimedOut()},
        {"reader broken", R::ready, "verify-unknown-error", true, false, t->accountSecurityBiometricUnavailable()},
        {"cancelled", R::ready, biometric_error::kCancelled, true, false, {}},
        {"store refused", R::ready, "match", false, false, t->settingsChangeFailed()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first case leaves the choice stored as on. Without this reset, the following panels
        // would start switched on and the press would turn them off.
        storedBiometric = false;
        fingerprint->ready = c.ready;
        fingerprint->answer = c.answer;
        storeWorks = c.storeWorks;
        // The panel is built after the fakes are set, so whatever it reads while being built
        // already belongs to this case.
        makePanel();
        panel->fingerprintSwitch()->click();
        flush();
        // Switch and store are compared with the same expected value, so a switch that shows on
        // while nothing was stored fails.
        EXPECT_EQ(panel->fingerprintSwitch()->value(), c.on);
        EXPECT_EQ(storedBiometric, c.on);
        EXPECT_EQ(toastShown(), c.toast);
        EXPECT_TRUE(panel->fingerprintSwitch()->isEnabled());
        EXPECT_FALSE(panel->fingerprintPrompt()->isVisible());
        closeToasts();
        delete panel;
    }
    // The reasons pile up over all cases, and the first entry is from the matched case. value(0)
    // gives an empty string for an empty list, so a missing request fails the comparison instead
    // of reading out of range.
    EXPECT_EQ(fingerprint->reasons.value(0), t->accountSecurityBiometricReason());

    // Turning it off needs no finger.
    storedBiometric = true;
    storeWorks = true;
    // Emptied here so that the last expectation of the test speaks of the switch-off alone.
    fingerprint->reasons.clear();
    makePanel();
    ASSERT_TRUE(panel->fingerprintSwitch()->value());
    panel->fingerprintSwitch()->click();
    flush();
    EXPECT_FALSE(panel->fingerprintSwitch()->value());
    EXPECT_FALSE(storedBiometric);
    EXPECT_TRUE(fingerprint->reasons.isEmpty());
}

TEST_F(AccountSecurityPanelTest, WhileTheReaderWaitsThePromptShowsTheReasonTakesNoSecondTurnAndCancels) {
    const auto t = AppLocalizations::of();
    // Makes the scripted reader hold its answer, so the state in the middle of a check can be
    // examined.
    fingerprint->waits = true;
    makePanel();
    auto *prompt = window.findChild<QWidget *>(QString::fromLatin1(object_names::kFingerprintPrompt));
    auto *cancel = window.findChild<QPushButton *>(QString::fromLatin1(object_names::kFingerprintPromptCancel));
    // Both pointers are dereferenced from here on, so the test stops at once if either widget was
    // not found.
    ASSERT_TRUE(prompt && cancel);
    EXPECT_FALSE(prompt->isVisible()) << "no prompt before a check";

    panel->fingerprintSwitch()->click();
    flush();
    ASSERT_TRUE(fingerprint->waiting());
    EXPECT_TRUE(prompt->isVisible());
    EXPECT_EQ(prompt->accessibleName(), t->accountSecurityBiometricReason());
    EXPECT_EQ(window.findChild<QLabel *>(QString::fromLatin1(object_names::kFingerprintPromptReason))->text(),
              t->accountSecurityBiometricReason());
    EXPECT_EQ(window.findChild<QLabel *>(QString::fromLatin1(object_names::kFingerprintPromptHint))->text(),
              t->biometricTouchReader());
    EXPECT_TRUE(cancel->isVisible());
    EXPECT_EQ(cancel->accessibleName(), t->commonCancelButton());
    EXPECT_FALSE(panel->fingerprintSwitch()->isEnabled()) << "busy while the reader waits";

    panel->fingerprintSwitch()->click();
    // A click on the disabled switch is dropped by Qt and proves nothing about the panel's logic.
    // Calling setFingerprint directly passes the switch by and tests that the method itself
    // refuses a second turn.
    runtime::spawn(panel->setFingerprint(true), QStringLiteral("second turn"));
    flush();
    // The reader notes a reason per request, so one entry after three attempts means that only the
    // first reached it.
    EXPECT_EQ(fingerprint->reasons.size(), 1) << "a second turn while one waits is not taken";

    cancel->click();
    flush();
    EXPECT_EQ(fingerprint->cancels, 1);
    EXPECT_FALSE(prompt->isVisible());
    EXPECT_FALSE(panel->fingerprintSwitch()->value());
    EXPECT_FALSE(storedBiometric);
    // The busy state must end with the cancel as well, or the next press below would never arrive.
    EXPECT_TRUE(panel->fingerprintSwitch()->isEnabled());
    EXPECT_EQ(toastShown(), QString()) << "a cancelled check says nothing";

    // The next turn is taken, and a finger that matches turns it on.
    panel->fingerprintSwitch()->click();
    flush();
    ASSERT_TRUE(fingerprint->waiting());
    // The reader is still set to wait, so this second turn also stops until finish() releases it
    // with the scripted answer, which the expectations below take as a match.
    fingerprint->finish();
    flush();
    EXPECT_TRUE(panel->fingerprintSwitch()->value());
    EXPECT_TRUE(storedBiometric);
    EXPECT_FALSE(prompt->isVisible());
}

TEST_F(AccountSecurityPanelTest, ClosingThePanelWhileTheReaderWaitsEndsTheWait) {
    fingerprint->waits = true;
    makePanel();
    panel->fingerprintSwitch()->click();
    flush();
    ASSERT_TRUE(fingerprint->waiting());
    // Destroys the panel while its check is suspended. The flush afterwards gives the pending work
    // a chance to run, so a continuation that touched the dead panel or stored the choice would
    // come to light here.
    delete panel;
    flush();
    // Exactly one cancel: the reader is released with the panel, and not told twice.
    EXPECT_EQ(fingerprint->cancels, 1);
    EXPECT_FALSE(fingerprint->waiting());
    EXPECT_FALSE(storedBiometric);
}

} // namespace
} // namespace velmor
