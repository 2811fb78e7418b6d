/*
 * Builds the account security and active sessions panels and opens each in a slide-over modal. A
 * panel reaches the rest of the app only through a struct of sources, which of() fills from the
 * widget's context and a caller may replace. Changing the password and switching the fingerprint
 * run as coroutines started from widget signals: each blocks a second start, waits for its source,
 * checks that the panel still exists, and only then touches widgets. Texts and colours are set in
 * retranslate() and applyLook(), so a language or look change repeats just that part.
 */
#include "ui/settings/account_panels.h"

#include "api/core/api_client.h"
#include "blocs/auth/auth_cubit.h"
#include "blocs/auth/auth_cubit_biometric.h"
#include "config/settings.h"
#include "design/icons.h"
#include "design/metrics.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "navigation/overlay_host.h"
#include "navigation/session_scope.h"
#include "runtime/errors.h"
#include "ui/common/fingerprint_prompt.h"
#include "ui/common/kit_style.h"
#include "ui/common/settings_rows.h"
#include "ui/common/slide_over_modal.h"
#include "ui/common/toast.h"
#include "ui/object_names.h"
#include "ui/settings/password_change_model.h"
#include "ui/settings/settings_card.h"
#include "ui/sign_in/sign_in_forms.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmor {

namespace {

constexpr int kPanelPadding = design::Spacing::xl;

// The layout installs itself on the panel, which then owns it, so the panel must not have a layout
// yet.
QVBoxLayout *panelColumn(QWidget *panel) {
    auto *column = new QVBoxLayout(panel);
    column->setContentsMargins(kPanelPadding, kPanelPadding, kPanelPadding, kPanelPadding);
    column->setSpacing(design::Spacing::m);
    return column;
}

} // namespace

// Gathers the live services that can be reached from context, which must have an AuthCubit in
// reach. The settings are looked up on every call, not kept.
AccountSecuritySources AccountSecuritySources::of(const QWidget *context) {
    AccountSecuritySources sources;
    // Held weakly, so an open panel does not keep the session's Api alive. Each change locks it
    // first: if the session has ended the caller gets a StateError, otherwise held keeps the Api
    // until the request is done.
    std::weak_ptr<Api> api = lookup<Api>(context);
    sources.changePassword = [api](QString current, QString next) -> runtime::Task<void> {
        const auto held = api.lock();
        if (!held) {
            throw runtime::StateError("This account session has ended.");
        }
        co_await held->changePassword(std::move(current), std::move(next));
    };
    sources.twoFactor = [] { return Settings::of()->getTwoFactorEnabled(); };
    sources.biometric = [] { return Settings::of()->getBiometricEnabled(); };
    sources.setBiometric = [](bool on) { return Settings::of()->setBiometricEnabled(on); };
    sources.fingerprint = lookup<AuthCubit>(context)->biometric();
    sources.devices = DeviceSources::of(context);
    return sources;
}

// Builds the column from top to bottom with empty texts and fills them at the end. retranslate()
// and applyLook() use the widgets unchecked, so they must stay after the last one is made.
AccountSecurityPanel::AccountSecurityPanel(AccountSecuritySources sources, QWidget *parent)
    : QWidget(parent),
      sources_(std::move(sources)) {
    setObjectName(QString::fromLatin1(object_names::kAccountSecurityPanel));
    auto *column = panelColumn(this);
    // Each call appends one heading, and retranslate() gives texts by position. The three calls
    // must keep the order password, security, sessions.
    const auto heading = [this, column] {
        QLabel *label = makePanelLabel(this, nullptr);
        headings_ << label;
        column->addWidget(label);
    };
    heading();
    column->addWidget(passwordField(Field::current, object_names::kPasswordCurrent));
    column->addWidget(passwordField(Field::next, object_names::kPasswordNew));
    column->addWidget(passwordField(Field::confirmation, object_names::kPasswordConfirm));
    update_ = new QPushButton(this);
    update_->setObjectName(QString::fromLatin1(object_names::kUpdatePassword));
    update_->setFixedHeight(design::ControlSize::button);
    design::setButtonRole(*update_, design::ButtonRole::primary);
    // A click handler cannot wait, so the coroutine is spawned and runs on by itself.
    connect(update_, &QPushButton::clicked, this,
            [this] { runtime::spawn(updatePassword(), QStringLiteral("password change")); });
    column->addWidget(update_);

    column->addSpacing(design::Spacing::s);
    heading();
    // Shown as stored; a change only says that it is coming.
    twoFactorValue_ = sources_.twoFactor ? sources_.twoFactor() : false;
    // The callback ignores the requested value and stores nothing; it only shows the message.
    twoFactor_ = new SettingsToggle(
        QString(), QString(), twoFactorValue_,
        [this](bool) { toast(AppLocalizations::of()->accountSecurityTwoFactorComingSoon()); }, this);
    twoFactor_->setObjectName(QString::fromLatin1(object_names::kTwoFactorSwitch));
    column->addWidget(twoFactor_);
    biometricValue_ = sources_.biometric ? sources_.biometric() : false;
    fingerprint_ = new SettingsToggle(
        QString(), QString(), biometricValue_,
        [this](bool on) { runtime::spawn(setFingerprint(on), QStringLiteral("fingerprint switch")); }, this);
    fingerprint_->setObjectName(QString::fromLatin1(object_names::kFingerprintSwitch));
    column->addWidget(fingerprint_);
    fingerprintPrompt_ = new FingerprintPrompt(sources_.fingerprint, this);
    column->addWidget(fingerprintPrompt_);

    column->addSpacing(design::Spacing::s);
    heading();
    devices_ = new DeviceListBlock(sources_.devices, this);
    column->addWidget(devices_);
    column->addStretch(1);
    retranslate();
    applyLook();
}

// Makes one password field and files it under its enum value. The name of the eye button is the
// field's name plus a suffix; the joined string is a temporary that ends with the constructor
// call.
QLineEdit *AccountSecurityPanel::passwordField(Field which, const char *objectName) {
    // The sign-in forms' field: the eye sits inside it, at its end.
    auto *field = new PasswordField(
        objectName,
        (QString::fromLatin1(objectName) + QString::fromLatin1(object_names::kPasswordVisibilitySuffix))
            .toLatin1()
            .constData(),
        this, PasswordVisibilityButton::Eye::showsState);
    field->setMinimumHeight(design::ControlSize::button);
    field->setFont(kit::brandFont(int(design::TypeSize::body)));
    // No completion or prediction of any kind in a password.
    field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                               Qt::ImhNoAutoUppercase);
    // The enum value is the index, and retranslate() labels the fields by position, so the order
    // must remain current, next, confirmation.
    fields_[int(which)] = field;
    return field;
}

QLineEdit *AccountSecurityPanel::field(Field which) const {
    return fields_[int(which)];
}

QAbstractButton *AccountSecurityPanel::visibilityButton(Field which) const {
    return fields_[int(which)]->toggle();
}

// Checks the form, sends the change and reports the outcome in a toast. Fields are cleared only on
// success, so after a failure the user can correct what was typed.
runtime::Task<void> AccountSecurityPanel::updatePassword() {
    if (updating_) {
        co_return;
    }
    // The panel may be closed during the wait. The guard tells whether it still exists, so no
    // member may be touched after a co_await until it has been checked.
    const auto guard = liveness_.guard();
    const QString current = field(Field::current)->text();
    const QString next = field(Field::next)->text();
    const QString confirmation = field(Field::confirmation)->text();
    // A problem in the form ends here, before the busy flag is set, so there is nothing to undo
    // and no request is sent.
    if (const auto problem = passwordFormProblem(current, next, confirmation)) {
        toast(passwordFormProblemText(*AppLocalizations::of(), *problem));
        co_return;
    }
    updating_ = true;
    update_->setEnabled(false);
    std::exception_ptr failure;
    try {
        // As typed: a password may begin or end with a blank.
        co_await sources_.changePassword(current, next);
    } catch (...) {
        // Kept for later rather than reported here: the guard has to be checked first, and success
        // and failure then share the lines that enable the button again.
        failure = std::current_exception();
    }
    if (!guard) {
        co_return;
    }
    updating_ = false;
    update_->setEnabled(true);
    // Fetched after the wait, so the message is in the language in use now.
    const AppLocalizations &t = *AppLocalizations::of();
    if (failure) {
        toast(passwordChangeFailureText(t, failure));
        co_return;
    }
    for (QLineEdit *edit : fields_) {
        edit->clear();
    }
    toast(t.passwordUpdated());
}

// Switching on needs a matching fingerprint before anything is stored; switching off goes straight
// to the store. Once the switch is busy, each way out releases it, except those where the panel is
// gone.
runtime::Task<void> AccountSecurityPanel::setFingerprint(bool on) {
    if (fingerprintBusy_) {
        co_return;
    }
    const auto guard = liveness_.guard();
    const auto fingerprint = sources_.fingerprint;
    const AppLocalizations &t = *AppLocalizations::of();
    setFingerprintBusy(true);
    if (on) {
        // The prompt below the switch shows the reason while the reader waits.
        BiometricResult result{.outcome = BiometricOutcome::noReader, .code = QString(), .message = QString()};
        // Without a reader the preset noReader outcome stands and takes the same failure path as a
        // check that did not match.
        if (fingerprint) {
            result = co_await fingerprint->check(t.accountSecurityBiometricReason());
        }
        if (!guard) {
            co_return;
        }
        if (result.outcome != BiometricOutcome::matched) {
            setFingerprintBusy(false);
            // A cancelled check leaves the switch off without a message.
            if (const QString why = biometricFailureText(t, result.outcome); !why.isEmpty()) {
                toast(why);
            }
            co_return;
        }
    }
    // Stored first, then shown; a store that fails leaves the switch as it was and says so.
    bool stored = false;
    // A store that throws and one that returns false are treated alike: both end in the same
    // message.
    try {
        stored = co_await sources_.setBiometric(on);
    } catch (...) {
        stored = false;
    }
    if (!guard) {
        co_return;
    }
    setFingerprintBusy(false);
    if (!stored) {
        toast(AppLocalizations::of()->settingsChangeFailed());
        co_return;
    }
    biometricValue_ = on;
    fingerprint_->setValue(on);
}

// The flag and the enabled state change together: the flag stops a second run, and the disabled
// switch shows that one is under way.
void AccountSecurityPanel::setFingerprintBusy(bool on) {
    fingerprintBusy_ = on;
    fingerprint_->setEnabled(!on);
}

// Without an overlay host above the panel there is nowhere to show the message, and it is dropped.
void AccountSecurityPanel::toast(const QString &message) {
    if (OverlayHost::of(this)) {
        (void)showToast(this, message);
    }
}

// Sets every text again from the current language. The arrays here match headings_ and fields_ by
// position, so a new heading needs a text at the same place, or the loop reads past the array's
// end.
void AccountSecurityPanel::retranslate() {
    const AppLocalizations &t = *AppLocalizations::of();
    const QString headings[] = {t.accountSecurityUpdatePasswordHeading(), t.settingsSectionSecurity(),
                                t.settingsActiveSessionsTitle()};
    for (int i = 0; i < headings_.size(); ++i) {
        // The cast holds because the constructor puts only labels from makePanelLabel() into
        // headings_.
        auto *label = static_cast<QLabel *>(headings_[i]);
        label->setText(headings[i]);
        label->setAccessibleName(headings[i]);
    }
    const QString labels[] = {t.passwordCurrentLabel(), t.passwordNewLabel(), t.passwordConfirmNewLabel()};
    for (int i = 0; i < 3; ++i) {
        fields_[i]->setPlaceholderText(labels[i]);
        fields_[i]->setAccessibleName(labels[i]);
    }
    update_->setText(t.accountSecurityUpdatePasswordButton());
    update_->setAccessibleName(update_->text());
    twoFactor_->setTexts(t.accountSecurityTwoFactorTitle(), t.comingSoonBadge());
    fingerprint_->setTexts(t.accountSecurityFingerprintTitle(), QString());
}

// The heading colour is set on each label from the current palette, so it has to be set again when
// the look changes.
void AccountSecurityPanel::applyLook() {
    for (QWidget *heading : headings_) {
        kit::setTextColour(*heading, kit::colors().textSecondary);
    }
}

void AccountSecurityPanel::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    if (kit::isLanguageChange(event)) {
        retranslate();
    } else if (kit::isLookChange(event)) {
        applyLook();
    }
}

// Shows the same device block as the security panel, but without a heading: the modal's title
// already carries that text.
ActiveSessionsPanel::ActiveSessionsPanel(DeviceSources sources, QWidget *parent) : QWidget(parent) {
    setObjectName(QString::fromLatin1(object_names::kActiveSessionsPanel));
    auto *column = panelColumn(this);
    devices_ = new DeviceListBlock(std::move(sources), this);
    column->addWidget(devices_);
    column->addStretch(1);
}

namespace AccountSecurityModal {
// Opens the panel on the live services; the overload below takes sources from the caller instead.
runtime::Future<QVariant> show(QWidget *context) {
    return show(context, AccountSecuritySources::of(context));
}
runtime::Future<QVariant> show(QWidget *context, AccountSecuritySources sources) {
    // The title is read once, when the modal opens. The panel is made without a parent and handed
    // to the modal.
    return SlideOverModal::show(context, AppLocalizations::of()->settingsAccountSecurityTitle(), design::Icon::shield,
                                new AccountSecurityPanel(std::move(sources)));
}
} // namespace AccountSecurityModal

namespace ActiveSessionsModal {
runtime::Future<QVariant> show(QWidget *context) {
    return show(context, DeviceSources::of(context));
}
// Works like the security modal, with the devices as the only source.
runtime::Future<QVariant> show(QWidget *context, DeviceSources sources) {
    return SlideOverModal::show(context, AppLocalizations::of()->settingsActiveSessionsTitle(), design::Icon::devices,
                                new ActiveSessionsPanel(std::move(sources)));
}
} // namespace ActiveSessionsModal

} // namespace velmor
