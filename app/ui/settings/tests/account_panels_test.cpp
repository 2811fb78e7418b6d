// The account security panel over fakes: the password form as typed, sent and answered, the
// visibility of each field, the two-factor and fingerprint switches. The devices block here
// answers an empty list; its own behaviour is covered against the local backend.

#include "api/core/api.h"
#include "blocs/auth/auth_cubit_biometric.h"
#include "l10n/app_localizations.h"
#include "navigation/overlay_host.h"
#include "runtime/errors.h"
#include "services/vpn_service.h"
#include "ui/common/settings_rows.h"
#include "ui/common/tests/kit_widget_test.h"
#include "ui/common/toast.h"
#include "ui/settings/account_panels.h"

#include <QJsonObject>
#include <QAccessible>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using runtime::Task;
using testing::flush;
using Field = AccountSecurityPanel::Field;

class NoDevices final : public VpnService {
public:
    NoDevices() : VpnService(nullptr) {}
    Task<QJsonObject> listDevices() override { co_return QJsonObject{}; }
};

// fprintd as the test sets it up: a reader or none, a finger that matches, fails or is cancelled.
class ScriptedFingerprint final : public BiometricAuthenticator {
public:
    bool available = true;
    enum class Outcome { match, noMatch, cancelled } outcome = Outcome::match;
    QStringList reasons;

    Task<bool> isAvailable() override { co_return available; }
    Task<bool> authenticate(QString reason) override {
        reasons << reason;
        if (outcome == Outcome::cancelled) {
            throw runtime::PlatformError(QStringLiteral("UserCancelled"), QStringLiteral("cancelled"));
        }
        co_return outcome == Outcome::match;
    }
};

class AccountSecurityPanelTest : public testing::KitWidgetTest {
public:
    AccountSecuritySources sources() {
        AccountSecuritySources s;
        s.changePassword = [this](QString current, QString next) -> Task<void> {
            sent << current + QStringLiteral("|") + next;
            if (failure) {
                std::rethrow_exception(failure);
            }
            co_return;
        };
        s.twoFactor = [] { return false; };
        s.biometric = [this] { return storedBiometric; };
        s.setBiometric = [this](bool on) -> Task<bool> {
            if (!storeWorks) {
                co_return false;
            }
            storedBiometric = on;
            co_return true;
        };
        s.fingerprint = fingerprint;
        s.devices.service = std::make_shared<NoDevices>();
        s.devices.identity = [] {
            runtime::Completer<DeviceIdentity> none;
            none.completeError(std::make_exception_ptr(std::runtime_error("no identity")));
            return none.future();
        };
        s.devices.adopted = [] { return true; };
        return s;
    }
    AccountSecurityPanel *makePanel() {
        panel = show(new AccountSecurityPanel(sources()));
        return panel;
    }
    void type(Field field, const QString &text) {
        panel->field(field)->setText(text);
    }
    QString toastShown() const {
        auto *toast = qobject_cast<Toast *>(overlays.shown(OverlayKind::toast));
        return toast ? toast->message() : QString();
    }
    void closeToasts() {
        while (QWidget *shown = overlays.shown(OverlayKind::toast)) {
            overlays.close(shown);
            flush();
        }
    }

    OverlayHost overlays{&window};
    std::shared_ptr<ScriptedFingerprint> fingerprint = std::make_shared<ScriptedFingerprint>();
    AccountSecurityPanel *panel = nullptr;
    QStringList sent;
    std::exception_ptr failure;
    bool storedBiometric = false;
    bool storeWorks = true;
};

TEST_F(AccountSecurityPanelTest, PasswordChangesAreCheckedSentAsTypedAndAnswered) {
    const auto t = AppLocalizations::of();
    struct Case {
        const char *name;
        QString current, next, confirmation;
        std::exception_ptr failure;
        QString sent;  // empty: nothing sent
        QString toast;
        bool cleared;
    };
    const Case cases[] = {
        {"blank current", "   ", "new password 12", "new password 12", {}, {}, t->passwordCurrentRequired(), false},
        {"too short", "old", "password 12", "password 12", {}, {}, t->passwordRuleError(), false},
        {"edge blanks sent as typed", " old ", " new password 12 ", " new password 12 ", {},
         " old | new password 12 ", t->passwordUpdated(), true},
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
        sent.clear();
        failure = c.failure;
        type(Field::current, c.current);
        type(Field::next, c.next);
        type(Field::confirmation, c.confirmation);
        panel->updateButton()->click();
        flush();
        EXPECT_EQ(sent, c.sent.isEmpty() ? QStringList{} : QStringList{c.sent});
        EXPECT_EQ(toastShown(), c.toast);
        EXPECT_EQ(panel->field(Field::current)->text().isEmpty(), c.cleared);
        EXPECT_TRUE(panel->updateButton()->isEnabled());
        closeToasts();
    }
}

TEST_F(AccountSecurityPanelTest, EachFieldShowsItsTextOnItsOwn) {
    makePanel();
    panel->visibilityButton(Field::next)->click();
    flush();
    EXPECT_EQ(panel->field(Field::next)->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(panel->field(Field::current)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(panel->field(Field::confirmation)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(panel->visibilityButton(Field::next)->accessibleName(), AppLocalizations::of()->passwordHideTooltip());
}

TEST_F(AccountSecurityPanelTest, EachPasswordFieldKeepsItsOwnAccessibleNameOnceFilled) {
    makePanel();
    const AppLocalizations &t = *AppLocalizations::of();
    const std::pair<Field, QString> fields[] = {{Field::current, t.passwordCurrentLabel()},
                                                {Field::next, t.passwordNewLabel()},
                                                {Field::confirmation, t.passwordConfirmNewLabel()}};
    for (const auto &[field, label] : fields) {
        SCOPED_TRACE(label.toStdString());
        type(field, QStringLiteral("typed-secret-1"));
        QAccessibleInterface *node = QAccessible::queryAccessibleInterface(panel->field(field));
        EXPECT_EQ(node->role(), QAccessible::EditableText);
        EXPECT_TRUE(node->state().passwordEdit);
        EXPECT_EQ(node->text(QAccessible::Name), label);
        EXPECT_FALSE(node->text(QAccessible::Value).contains(QStringLiteral("secret")));
    }
}

TEST_F(AccountSecurityPanelTest, TheTwoFactorSwitchOnlySaysItIsComing) {
    makePanel();
    panel->twoFactorSwitch()->click();
    flush();
    EXPECT_FALSE(panel->twoFactorSwitch()->value());
    EXPECT_EQ(toastShown(), AppLocalizations::of()->accountSecurityTwoFactorComingSoon());
}

TEST_F(AccountSecurityPanelTest, FingerprintSignInIsStoredOnlyAfterAMatchAndAWorkingStore) {
    const auto t = AppLocalizations::of();
    using O = ScriptedFingerprint::Outcome;
    struct Case {
        const char *name;
        bool available;
        O outcome;
        bool storeWorks;
        bool on;
        QString toast;
    };
    const Case cases[] = {
        {"matched", true, O::match, true, true, {}},
        {"no reader or finger", false, O::match, true, false, t->accountSecurityBiometricUnavailable()},
        {"no match", true, O::noMatch, true, false, {}},
        {"cancelled", true, O::cancelled, true, false, {}},
        {"store refused", true, O::match, false, false, t->settingsChangeFailed()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        storedBiometric = false;
        fingerprint->available = c.available;
        fingerprint->outcome = c.outcome;
        storeWorks = c.storeWorks;
        makePanel();
        panel->fingerprintSwitch()->click();
        flush();
        EXPECT_EQ(panel->fingerprintSwitch()->value(), c.on);
        EXPECT_EQ(storedBiometric, c.on);
        EXPECT_EQ(toastShown(), c.toast);
        closeToasts();
        delete panel;
    }
    EXPECT_EQ(fingerprint->reasons.value(0), t->accountSecurityBiometricReason());

    // Turning it off needs no finger.
    storedBiometric = true;
    storeWorks = true;
    fingerprint->reasons.clear();
    makePanel();
    ASSERT_TRUE(panel->fingerprintSwitch()->value());
    panel->fingerprintSwitch()->click();
    flush();
    EXPECT_FALSE(panel->fingerprintSwitch()->value());
    EXPECT_FALSE(storedBiometric);
    EXPECT_TRUE(fingerprint->reasons.isEmpty());
}

} // namespace
} // namespace velmor
