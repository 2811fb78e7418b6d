/*
 * Supplies the frame, fields, messages and key handling that sign-in pages are assembled from. A
 * page derived from SignInFormPage hands its content over through setContent(); the back button
 * and Escape meet in goBack(), and the pop handler checks the busy flag once more before the route
 * goes. PasswordField and its eye button work as a pair, the field owning the state and the button
 * reporting keys by signals. AccountFollower and PageResult pass on state changes and answers, and
 * both guard against calls that come too late or twice.
 */
#include "ui/sign_in/sign_in_forms.h"

#include "design/icons.h"
#include "design/metrics.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "navigation/navigator.h"
#include "ui/common/focus_ring.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/common/text_block.h"
#include "ui/common/velmor_logo.h"
#include "ui/onboarding/onboarding_parts.h"
#include "ui/sign_in/auth_card_shell.h"
#include "ui/sign_in/desktop_social_sign_in_sheet.h"
#include "ui/sign_in/sign_in_parts.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmor {

using design::ControlSize;
using design::FontWeight;
using design::IconSize;
using design::Spacing;
using design::TypeSize;

// The listener is given only the new state, so the previous one is kept in `last`, seeded with the
// state at construction; that first state is not reported. Without an account nothing is
// subscribed and `change` is never called.
AccountFollower::AccountFollower(std::shared_ptr<runtime::StateHolder<AuthUiState>> account, Change change) {
    if (!account) {
        return;
    }
    const runtime::LivenessGuard alive = liveness_.guard();
    auto last = std::make_shared<AuthUiState>(account->state());
    subscription_ = account->listen([alive, last, change = std::move(change)](const AuthUiState &state) {
        if (!alive || state == *last) {
            return;
        }
        // `last` is updated before the callback runs. If the callback for A to B itself moves the
        // state to C, the nested call then gets B as its `before`, not A.
        const AuthUiState before = std::exchange(*last, state);
        change(before, state);
    });
}

// Revoked before cancelling, so a state that still reaches the listener is ignored.
AccountFollower::~AccountFollower() {
    liveness_.revoke();
    subscription_.cancel();
}

// The receiver is moved out before it is called, so a second call, including the one from the
// destructor, finds it empty and does nothing. That holds even when the receiver itself leads back
// here.
void PageResult::deliver(std::optional<bool> value) {
    if (Receiver receiver = std::exchange(receiver_, {})) {
        receiver(value);
    }
}

// The route goes first, so the receiver runs with the page already off the navigator. The busy
// flag is not asked, and the answer is given even when no navigator is found.
void PageResult::closeWith(QWidget *page, bool value) {
    if (Navigator *navigator = Navigator::of(page)) {
        navigator->removeRoute(page);
    }
    deliver(value);
}

SignInFormPage::SignInFormPage(const char *screenName, const char *backName, QWidget *parent, Bar bar)
    : QWidget(parent) {
    setObjectName(QString::fromLatin1(screenName));
    // Needed for the Window colour set by applyBackground() to be painted at all.
    setAutoFillBackground(true);
    // The page takes the focus first, so Escape works before anything was clicked.
    setFocusPolicy(Qt::ClickFocus);
    root_ = new QVBoxLayout(this);
    root_->setContentsMargins(0, 0, 0, 0);
    root_->setSpacing(0);
    auto *top = new QWidget(this);
    auto *row = new QHBoxLayout(top);
    row->setContentsMargins(OnboardingTopBar::screenPadding());
    row->setSpacing(Spacing::s);
    back_ = new SignInBackButton(backName, top);
    connect(back_, &QPushButton::clicked, this, [this] { goBack(); });
    row->addWidget(back_);
    // Either the brand or an empty stretch takes the remaining width, which keeps the back button
    // at the row's start.
    if (bar == Bar::brand) {
        row->addWidget(new OnboardingTopBar(top), 1);
    } else {
        row->addStretch(1);
    }
    root_->addWidget(top);
    // Every plain pop passes here: none while busy.
    Navigator::refusePops(*this, [this] {
        // A pop arrives here as a request: an idle page carries it out with removeRoute(), a busy
        // one drops it.
        if (!busy_) {
            if (Navigator *navigator = Navigator::of(this)) {
                navigator->removeRoute(this);
            }
        }
    });
    applyBackground();
}

// The card takes all the height below the top bar. Each call appends another card, so call it once
// per page.
void SignInFormPage::setContent(QWidget *content) {
    root_->addWidget(centredScrollPage(new AuthCardShell(content), AuthCardShell::kMaxWidth, this), 1);
}

// Only sets the flag that goBack() and the pop handler read; locking the controls is up to the
// page.
void SignInFormPage::setBusy(bool busy) {
    busy_ = busy;
}

// pop() acts on the current route, so a page covered by another must not call it, or it would
// close the one above.
void SignInFormPage::goBack() {
    Navigator *navigator = Navigator::of(this);
    if (busy_ || !navigator || !navigator->isCurrent(this)) {
        return;
    }
    navigator->pop();
}

void SignInFormPage::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        goBack();
        // Accepted even if goBack() did nothing, so that Escape on a busy page does not travel on
        // to a parent widget.
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SignInFormPage::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    refreshBack();
}

// Called on each show, because in the constructor the page cannot have a route yet and its place
// in the stack may differ later.
void SignInFormPage::refreshBack() {
    const Navigator *navigator = Navigator::of(this);
    back_->setVisible(navigator && navigator->hasRoute(this) && !navigator->isFirstRoute(this));
}

void SignInFormPage::changeEvent(QEvent *event) {
    kit::followChange(event, [this] { applyBackground(); });
    QWidget::changeEvent(event);
}

// Starts from the current palette, so roles other than Window keep their colours.
void SignInFormPage::applyBackground() {
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, AuthCardShell::backgroundColor());
    setPalette(palette);
}

FormMessageBox::FormMessageBox(Kind kind, const char *objectName, QWidget *parent) : QWidget(parent), kind_(kind) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    box_ = new OnboardingBox(design::Radius::box, this);
    layout->addWidget(box_);
    auto *line = new QWidget(box_);
    auto *row = new QHBoxLayout(line);
    row->setContentsMargins(Spacing::m, Spacing::m, Spacing::m, Spacing::m);
    row->setSpacing(Spacing::s);
    icon_ = new QLabel(line);
    icon_->setFixedSize(IconSize::medium, IconSize::medium);
    // Aligned to the top, so the icon stays beside the first line when the text wraps.
    row->addWidget(icon_, 0, Qt::AlignTop);
    text_ = onboardingText(line, int(TypeSize::body), FontWeight::medium);
    text_->setObjectName(QString::fromLatin1(objectName));
    row->addWidget(text_, 1);
    box_->column()->addWidget(line);
    setVisible(false);
    applyLook();
}

// The comparison has to precede setText(). Setting the same text again is silent, but clearing it
// in between makes it count as new: ResetPasswordScreen::send() clears first, so a repeated
// failure is read out again.
void FormMessageBox::setMessage(const QString &text) {
    const bool changed = text != text_->text();
    text_->setText(text);
    text_->setAccessibleName(text);
    setVisible(!text.isEmpty());
    if (changed && !text.isEmpty()) {
        announceLive(*text_);
    }
}

QString FormMessageBox::message() const {
    return text_->text();
}

void FormMessageBox::changeEvent(QEvent *event) {
    kit::followChange(event, [this] { applyLook(); });
    QWidget::changeEvent(event);
}

// An error colours box, icon and text alike; a notice takes the accent for box and icon only and
// keeps the primary text colour.
void FormMessageBox::applyLook() {
    const auto &c = kit::colors();
    const QColor tint = kind_ == Kind::error ? c.error : c.accent;
    box_->setTint(tint, 0.1, 0.35);
    const auto icon = kind_ == Kind::error ? design::Icon::errorOutline : design::Icon::markEmailUnread;
    icon_->setPixmap(design::icon(icon, tint).pixmap(IconSize::medium, IconSize::medium));
    kit::setTextColour(*text_, kind_ == Kind::error ? c.error : c.textPrimary);
}

PasswordVisibilityButton::PasswordVisibilityButton(const char *objectName, QWidget *parent, Eye eye)
    : QToolButton(parent),
      eye_(eye) {
    setObjectName(QString::fromLatin1(objectName));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAutoRaise(true);
    setIconSize({IconSize::medium, IconSize::medium});
    setFixedSize(ControlSize::minTarget - Spacing::s, ControlSize::minTarget - Spacing::s);
    withTvFocus(*this, kit::Corners::all(design::Radius::box), false);
    refresh();
}

// Changes the eye alone. Go through PasswordField::setPasswordVisible() to keep the eye and the
// echo mode in step.
void PasswordVisibilityButton::setPasswordVisible(bool visible) {
    visible_ = visible;
    refresh();
}

// The button sits at the field's end, so the arrow leading back to the field is Left in
// left-to-right layouts and Right in right-to-left ones.
void PasswordVisibilityButton::keyPressEvent(QKeyEvent *event) {
    const Qt::Key towardStart = layoutDirection() == Qt::RightToLeft ? Qt::Key_Right : Qt::Key_Left;
    switch (event->key()) {
    // These keys submit the form instead of toggling the eye; Space falls through to QToolButton
    // and toggles.
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Select:
        Q_EMIT enterPressed();
        return;
    case Qt::Key_Down:
        Q_EMIT downPressed();
        return;
    default:
        // Tested here because its value depends on the layout direction and so cannot be a case
        // label.
        if (event->key() == towardStart) {
            Q_EMIT towardField();
            return;
        }
    }
    QToolButton::keyPressEvent(event);
}

void PasswordVisibilityButton::changeEvent(QEvent *event) {
    kit::followChange(
        event, [this] { refresh(); }, [this] { refresh(); });
    QToolButton::changeEvent(event);
}

void PasswordVisibilityButton::refresh() {
    const AppLocalizations &t = *AppLocalizations::of();
    // With showsAction a visible password gives the crossed eye, with showsState the open one. The
    // tooltip names the action in both modes.
    const bool crossed = eye_ == Eye::showsAction ? visible_ : !visible_;
    setIcon(
        design::icon(crossed ? design::Icon::visibilityOff : design::Icon::visibility, kit::colors().textSecondary));
    setToolTip(visible_ ? t.passwordHideTooltip() : t.passwordShowTooltip());
    setAccessibleName(toolTip());
}

PasswordField::PasswordField(const char *objectName, const char *toggleName, QWidget *parent,
                             PasswordVisibilityButton::Eye eye)
    : QLineEdit(parent),
      toggle_(new PasswordVisibilityButton(toggleName, this, eye)) {
    setObjectName(QString::fromLatin1(objectName));
    setEchoMode(QLineEdit::Password);
    setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhSensitiveData);
    // The new state is derived from the field's echo mode, not from the button's copy.
    connect(toggle_, &QToolButton::clicked, this, [this] { setPasswordVisible(!passwordVisible()); });
    connect(toggle_, &PasswordVisibilityButton::towardField, this, [this] { setFocus(Qt::OtherFocusReason); });
    connect(toggle_, &PasswordVisibilityButton::enterPressed, this, &PasswordField::submitted);
    placeToggle();
}

void PasswordField::setPasswordVisible(bool visible) {
    setEchoMode(visible ? QLineEdit::Normal : QLineEdit::Password);
    toggle_->setPasswordVisible(visible);
}

// The base class is not reached for these keys, so returnPressed does not fire: connect to
// submitted() instead. Accepting keeps the key from climbing to the page.
void PasswordField::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Select) {
        Q_EMIT submitted();
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void PasswordField::resizeEvent(QResizeEvent *event) {
    QLineEdit::resizeEvent(event);
    placeToggle();
}

void PasswordField::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LayoutDirectionChange) {
        placeToggle();
    }
    QLineEdit::changeEvent(event);
}

// The button is a child outside any layout, so it is placed by hand whenever size or direction
// changes. For example, a field 300 by 48 with a button 32 square and a gap of 4 puts it at x =
// 300 - 32 - 4 = 264, y = 8, and reserves 36 on the right for it. Right to left, x is 4 and the 36
// go to the left.
void PasswordField::placeToggle() {
    const int side = toggle_->width();
    const int gap = Spacing::xxs;
    const int y = (height() - toggle_->height()) / 2;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    toggle_->move(rtl ? gap : width() - side - gap, y);
    QMargins margins = textMargins();
    // The opposite side is reset to 0, or a change of direction would leave the old reserve
    // behind.
    margins.setLeft(rtl ? side + gap : 0);
    margins.setRight(rtl ? 0 : side + gap);
    setTextMargins(margins);
}

// Takes the field over: it is reparented into the group, which gives an owner to one made without
// a parent, such as that of emailField(). `label` must not be null, as it is written to
// unconditionally.
QWidget *labelledField(QWidget *field, TextBlock **label, QWidget *parent, const char *groupName) {
    auto *group = new QWidget(parent);
    if (groupName) {
        group->setObjectName(QString::fromLatin1(groupName));
    }
    auto *column = new QVBoxLayout(group);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Spacing::xs);
    *label = onboardingText(group, int(TypeSize::body), FontWeight::medium);
    (*label)->setBuddy(field);
    column->addWidget(*label);
    field->setParent(group);
    field->setMinimumHeight(ControlSize::button);
    column->addWidget(field);
    return group;
}

// Returned without a parent, so the caller owns it until it is placed, usually by labelledField().
QLineEdit *emailField(const char *objectName) {
    auto *field = new QLineEdit;
    field->setObjectName(QString::fromLatin1(objectName));
    field->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    return field;
}

TextBlock *fieldErrorText(const char *objectName, QWidget *parent) {
    TextBlock *text = onboardingText(parent, int(TypeSize::bodySmall), FontWeight::regular);
    text->setObjectName(QString::fromLatin1(objectName));
    text->setVisible(false);
    return text;
}

// The colour is set anew each time, so it fits the current theme. Unlike
// FormMessageBox::setMessage(), this reads the message out on every call, even when the text is
// the same. The text is shown before it is announced.
void setFieldError(TextBlock &text, const QString &message) {
    kit::setTextColour(text, kit::colors().error);
    text.setText(message);
    text.setAccessibleName(message);
    text.setVisible(!message.isEmpty());
    if (!message.isEmpty()) {
        announceLive(text);
    }
}

namespace {

// The button is the filter's parent, so the filter dies with it and the reference stays valid for
// as long as events arrive.
class KeyPress final : public QObject {
public:
    explicit KeyPress(QAbstractButton &button) : QObject(&button), button_(button) {}
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() != QEvent::KeyPress) {
            return false;
        }
        auto *key = static_cast<QKeyEvent *>(event);
        // The keypad modifier is masked out, since Enter on the numeric keypad carries it;
        // Ctrl+Enter still passes through untouched. True consumes the key, so the button does not
        // handle it a second time.
        return (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier &&
               kit::activateByKey(button_, key, button_.isEnabled());
    }

private:
    QAbstractButton &button_;
};

} // namespace

void pressWithKeys(QAbstractButton &button) {
    button.installEventFilter(new KeyPress(button));
}

// The intent is bound by value, so the opener can be stored and needs only the context and
// provider at each call.
SocialSheetOpener socialSheetFor(NativeSocialIntent intent) {
    return [intent](QWidget *context, NativeSocialProvider provider) {
        return DesktopSocialSignInSheet::show(context, intent, provider);
    };
}

// One offered provider is enough: with google false and apple true, the row and the divider both
// stay visible. `divider` may be null.
void showSocialChoices(SocialAuthButtons &buttons, SocialAuthDivider *divider, bool google, bool apple,
                       std::optional<NativeSocialProvider> running) {
    buttons.setShown(google, apple);
    buttons.setVisible(google || apple);
    if (divider) {
        divider->setVisible(google || apple);
    }
    buttons.setBusyProvider(running);
}

TextBlock *formTitle(const char *objectName, int size, QWidget *parent) {
    TextBlock *title = onboardingText(parent, size, FontWeight::bold, std::nullopt, true);
    title->setObjectName(QString::fromLatin1(objectName));
    makeAccessibleHeading(*title);
    return title;
}

// The headline is the last item when this returns, so what the caller adds to the returned column
// follows below it at the same spacing.
QVBoxLayout *logoFormColumn(QWidget *card, const char *titleName, TextBlock **title) {
    constexpr int kLogoSize = 48;
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Spacing::l);
    column->addWidget(new VelmorLogo(kLogoSize, std::nullopt, card), 0, Qt::AlignHCenter);
    *title = formTitle(titleName, int(TypeSize::headline), card);
    column->addWidget(*title);
    return column;
}

} // namespace velmor
