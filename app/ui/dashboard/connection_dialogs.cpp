/*
 * Shows a refused connection as a title, a message and a column of buttons, and runs the chosen
 * button's callback once the dialog is gone. The factory functions at the end fill a MessageDialog
 * with texts and actions. A button press hands only its index to the overlay host, and
 * showMessageDialog, which waits on that host, looks the index up in its own copy of the actions;
 * the widget itself runs no callback. Painting is in layers: the page colour under the content,
 * the rim over it.
 */
#include "ui/dashboard/connection_dialogs.h"

#include "design/metrics.h"
#include "l10n/app_localizations.h"
#include "l10n/localize_message.h"
#include "navigation/overlay_host.h"
#include "ui/common/blurred_backdrop.h"
#include "ui/common/kit_style.h"
#include "ui/common/rounded_button.h"
#include "ui/object_names.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmor {

namespace {

constexpr int kMaxWidth = 320;
constexpr int kPadding = 30;
constexpr int kTitleSize = 18;
constexpr int kMessageSize = 16;
constexpr int kTitleGap = 24;

// The dark look's border, drawn over the content so that the buttons run to the dialog's edge
// under it, with no rim of the dialog around them.
class DialogRim final : public QWidget {
public:
    explicit DialogRim(QWidget *parent) : QWidget(parent) {
        // The rim covers the whole dialog, so without this it would take the mouse presses meant
        // for the buttons below it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        const auto &c = kit::colors();
        if (!c.dark) {
            return;
        }
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        kit::paintBox(painter, QRectF(rect()), design::Radius::dialog, QColor(), c.textPrimary,
                      design::Stroke::emphasis);
    }
};

} // namespace

// The `actions` parameter is moved into actions_ before the body runs, so the body must read
// actions_. The index of an action there is also the result its button closes the dialog with, so
// the order of the list matters to showMessageDialog.
MessageDialog::MessageDialog(const char *objectName, QString title, QString message, QList<MessageDialogAction> actions,
                             QWidget *parent)
    : QWidget(parent),
      actions_(std::move(actions)) {
    setObjectName(QString::fromLatin1(objectName));
    setAccessibleName(title);
    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    title_ = kit::plainLabel(content, kit::brandFont(kTitleSize, design::FontWeight::bold),
                             object_names::kMessageDialogTitle);
    title_->setWordWrap(true);
    title_->setText(title);
    title_->setAccessibleName(title);
    message_ = kit::plainLabel(content, kit::brandFont(kMessageSize), object_names::kMessageDialogMessage);
    message_->setWordWrap(true);
    message_->setText(message);
    message_->setAccessibleName(message);
    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    texts->setSpacing(kTitleGap);
    texts->addWidget(title_);
    texts->addWidget(message_);

    // Only the texts are padded. The column and the button stack have no margins, so the buttons
    // reach the dialog's edges.
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addLayout(texts);
    auto *stack = new QVBoxLayout;
    stack->setContentsMargins(0, 0, 0, 0);
    // Stacked buttons of one fill would run into one block: the dark look parts them with their
    // borders, the light one (borderless) with a line of the dialog's colour as wide as those two.
    stack->setSpacing(kit::colors().dark ? 0 : 2 * design::Stroke::emphasis);
    column->addLayout(stack);
    actionColumn_ = stack;
    for (qsizetype i = 0; i < actions_.size(); ++i) {
        const bool last = i == actions_.size() - 1;
        VelmorRoundedButton::Options options;
        options.labelText = actions_[i].label;
        // The index is captured by value, since `i` is gone by the time of a press. Closing with
        // it resumes showMessageDialog, which runs the action; without an overlay host a press
        // does nothing.
        options.onPressed = [this, i] {
            if (OverlayHost *host = OverlayHost::of(this)) {
                host->close(this, int(i));
            }
        };
        // Only the last button touches the dialog's rounded bottom, so it alone takes that radius.
        // With a single action, that button is the last one.
        options.corners = last ? kit::Corners::bottom(design::Radius::dialog) : kit::Corners::all(0);
        // Light: borderless buttons; dark: the button's own border.
        if (!kit::colors().dark) {
            options.border = VelmorRoundedButton::BorderSide::none();
        }
        auto *button = new VelmorRoundedButton(options, content);
        button->setObjectName(QString::fromLatin1(actions_[i].objectName));
        button->setMinimumWidth(0);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        buttons_ << button;
        stack->addWidget(button);
    }

    // A dialog taller than the window scrolls.
    auto *scroll = kit::pageScrollArea(this);
    // The viewport must not fill itself, or it would hide the rounded background that paintEvent
    // draws.
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidget(content);
    // setWidget() makes it fill its background; it stays see-through.
    content->setAutoFillBackground(false);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
    // The rim is in no layout: resizeEvent has to size it. It is created after the scroll area so
    // that it lies above it.
    rim_ = new DialogRim(this);
    // Focus given to the dialog goes to its first button, so the first action in the list is the
    // one the keyboard reaches first.
    if (!buttons_.isEmpty()) {
        setFocusProxy(buttons_.first());
    }
    // This comes last because it uses both labels, the button stack and the rim, which must all
    // exist by then.
    applyLook();
}

QString MessageDialog::title() const {
    return title_->text();
}

QString MessageDialog::message() const {
    return message_->text();
}

// The width is fixed and the height follows from how the texts wrap in it. The outer margins are
// 0, so the content is measured at 320, and its padding leaves the labels 320 - 2 * 30 = 260 to
// wrap in. The content is asked directly because the scroll area's own hint does not say how tall
// the whole text is.
QSize MessageDialog::sizeHint() const {
    const QMargins margins = layout()->contentsMargins();
    const int inner = kMaxWidth - margins.left() - margins.right();
    const QWidget *content = title_->parentWidget();
    return {kMaxWidth, content->layout()->heightForWidth(inner) + margins.top() + margins.bottom()};
}

void MessageDialog::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // Over the host's scrim the window behind is blurred, once per dialog.
    if (!backdrop_) {
        backdrop_ = BlurredBackdrop::under(this, design::Effects::dialogBlur);
    }
}

void MessageDialog::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The page colour; the dark look's inner border is the rim's, over the content.
    kit::paintBox(painter, QRectF(rect()), design::Radius::dialog, kit::colors().background, QColor(), 0);
}

void MessageDialog::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    rim_->setGeometry(rect());
    rim_->raise();
}

void MessageDialog::changeEvent(QEvent *event) {
    if (kit::isLookChange(event)) {
        applyLook();
    }
    QWidget::changeEvent(event);
}

void MessageDialog::applyLook() {
    const auto &c = kit::colors();
    kit::setTextColour(*title_, c.accent);
    kit::setTextColour(*message_, c.textPrimary);
    // The gap depends on the look, so it is set again here when the look changes while the dialog
    // is open.
    actionColumn_->setSpacing(c.dark ? 0 : 2 * design::Stroke::emphasis);
    rim_->raise();
    rim_->update();
    update();
}

// A device policy is settled first: its text offers no retry and never gets the lockdown
// paragraph. Otherwise the most certain knowledge wins: the always-on app, then the likely app,
// then the list of other VPN apps, then a text that names none. With no always-on or likely app
// and two others labelled "A" and "B", the message names "A, B".
VpnConflictTexts vpnConflictTexts(const VpnConflict &conflict) {
    const AppLocalizations &t = *AppLocalizations::of();
    if (conflict.reason == VpnConflictReason::adminBlocked) {
        return {t.vpnConflictAdminTitle(), t.vpnConflictAdminBody(), false};
    }
    const std::optional<VpnApp> likely = conflict.likelyApp();
    QString message;
    if (conflict.alwaysOnApp) {
        message = t.vpnConflictBodyKnown(conflict.alwaysOnApp->label);
    } else if (!likely && !conflict.otherVpnApps.isEmpty()) {
        QStringList labels;
        for (const VpnApp &app : conflict.otherVpnApps) {
            labels << app.label;
        }
        message = t.vpnConflictBodyOneOf(labels.join(QStringLiteral(", ")));
    } else if (!likely) {
        message = t.vpnConflictBodyUnknown();
    } else {
        message = t.vpnConflictBodyLikely(likely->label);
    }
    // The lockdown note goes below whichever of the four bodies was chosen, as a paragraph of its
    // own.
    if (conflict.lockdown) {
        message += QStringLiteral("\n\n") + t.vpnConflictLockdown();
    }
    return {t.vpnConflictTitle(), message, true};
}

// The dialog comes back without a parent; passing it to showMessageDialog settles its ownership,
// as that either gives it to the host or deletes it.
MessageDialog *makePermissionDeclinedDialog(std::function<void()> retry) {
    const AppLocalizations &t = *AppLocalizations::of();
    return new MessageDialog(
        object_names::kPermissionDeclinedDialog, t.permissionDeclinedTitle(), t.permissionDeclinedBody(),
        {{t.permissionDeclinedTryAgain(), object_names::kPermissionDeclinedTryAgain, std::move(retry)}});
}

MessageDialog *makeVpnConflictDialog(const VpnConflict &conflict, std::function<void()> retry) {
    const AppLocalizations &t = *AppLocalizations::of();
    const VpnConflictTexts texts = vpnConflictTexts(conflict);
    QList<MessageDialogAction> actions;
    if (texts.retry) {
        actions << MessageDialogAction{t.vpnConflictTryAgain(), object_names::kVpnConflictTryAgain, std::move(retry)};
    } else {
        // An empty action makes a button that only closes the dialog; `retry` is dropped in this
        // case.
        actions << MessageDialogAction{t.buttonOk(), object_names::kVpnConflictOk, {}};
    }
    return new MessageDialog(object_names::kVpnConflictDialog, texts.title, texts.message, actions);
}

MessageDialog *makeDeviceLimitDialog(const QString &message, std::function<void()> manage,
                                     std::function<void()> retry) {
    const AppLocalizations &t = *AppLocalizations::of();
    return new MessageDialog(object_names::kDeviceLimitDialog, t.settingsActiveSessionsTitle(),
                             localizeMessage(message, t),
                             {{t.deviceRemoveTooltip(), object_names::kDeviceLimitManage, std::move(manage)},
                              {t.permissionDeclinedTryAgain(), object_names::kDeviceLimitTryAgain, std::move(retry)}});
}

runtime::Task<void> showMessageDialog(QWidget *context, MessageDialog *dialog) {
    OverlayHost *host = context ? OverlayHost::of(context) : nullptr;
    if (!host) {
        // No host takes the dialog over here, so it has to be deleted or it would leak.
        delete dialog;
        co_return;
    }
    // The actions outlive the dialog, which is gone once closed.
    const QList<MessageDialogAction> actions = dialog->actions();
    const QVariant chosen = co_await host->open(dialog, OverlayOptions{.kind = OverlayKind::dialog});
    // An invalid result means that no button was chosen. It must be caught before toInt(), which
    // would turn it into 0 and so run the first button's action.
    if (!chosen.isValid()) {
        co_return;
    }
    const int index = chosen.toInt();
    // The test of the action itself keeps an empty one, such as OK's, from being called, which
    // would throw.
    if (index >= 0 && index < actions.size() && actions[index].action) {
        actions[index].action();
    }
}

} // namespace velmor
