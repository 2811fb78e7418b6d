/*
 * Builds modal question cards and turns the way each one closes into a typed answer. A show
 * function finds the overlay host from the context widget, opens the card there and suspends until
 * the host returns a QVariant, which becomes a bool or a DoubleVpnAnswer, or none when the card
 * was dismissed. The buttons send that value by closing the card through OverlayHost. Both cards
 * share a base that fixes the width, paints the box and reacts to look changes. The double VPN
 * card also has an asynchronous path that tries to open a web page, then either answers or
 * rearranges itself into a help view.
 */
#include "ui/dashboard/confirm_dialogs.h"

#include "design/icons.h"
#include "design/metrics.h"
#include "l10n/app_localizations.h"
#include "navigation/overlay_host.h"
#include "runtime/errors.h"
#include "ui/common/kit_style.h"
#include "ui/common/open_link.h"
#include "ui/dashboard/dashboard_config.h"
#include "ui/dashboard/dialog_button.h"
#include "ui/object_names.h"
#include "util/log.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>

namespace velmor {

namespace {

constexpr int kConfirmMaxWidth = 360;
constexpr int kDoubleVpnMaxWidth = 440;
constexpr int kConfirmTitleSize = 20;
constexpr int kConfirmMessageSize = 15;
constexpr int kDoubleVpnButtonGap = 8;

QLabel *iconLabel(QWidget *parent, int size) {
    auto *label = new QLabel(parent);
    label->setFixedSize(size, size);
    return label;
}

// A card's title or message is read out as it reads.
void setCardText(QLabel &label, const QString &text) {
    label.setText(text);
    label.setAccessibleName(text);
}

QLabel *cardText(QWidget *card, const QFont &font, const char *objectName, const QString &text) {
    QLabel *label = kit::plainLabel(card, font, objectName);
    // Wrapping makes the label's height depend on its width, which is what
    // QuestionCard::sizeHint() asks the layout about.
    label->setWordWrap(true);
    setCardText(*label, text);
    return label;
}

// The icon beside the title, both centred on the row.
QHBoxLayout *headingRow(QLabel *icon, QLabel *title) {
    auto *heading = new QHBoxLayout;
    heading->setSpacing(design::Spacing::m);
    heading->addWidget(icon, 0, Qt::AlignVCenter);
    // The title takes all the spare width, so anything a caller appends to the row ends up at its
    // far edge.
    heading->addWidget(title, 1, Qt::AlignVCenter);
    return heading;
}

// The card's column, opened with the heading over the message; the caller adds the rest.
QVBoxLayout *cardColumn(QWidget *card, QHBoxLayout *heading, QLabel *message) {
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(design::Spacing::xxl, design::Spacing::xxl, design::Spacing::xxl, design::Spacing::xxl);
    // With no automatic spacing, the gaps in the card are exactly the ones added by hand here and
    // by the callers.
    column->setSpacing(0);
    column->addLayout(heading);
    column->addSpacing(design::Spacing::s);
    column->addWidget(message);
    return column;
}

} // namespace

QUrl routerBypassPageUri() {
    // Everything after the "#" is a URL fragment: the browser keeps it for the page's own use and
    // does not send it to the router.
    return QUrl(QStringLiteral("http://") + QString::fromLatin1(dashboard_config::kRouterHost) +
                QStringLiteral("/#/bypass"));
}

QuestionCard::QuestionCard(int width, QWidget *parent) : QWidget(parent), width_(width) {}

QSize QuestionCard::sizeHint() const {
    // Needs the layout that the derived constructor installs through cardColumn(); before that,
    // layout() is null. The height is the one the wrapped texts need at this width, so it changes
    // when a text does.
    return {width_, layout()->heightForWidth(width_)};
}

void QuestionCard::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto &c = kit::colors();
    kit::paintBox(painter, QRectF(rect()), design::Radius::largeCard, c.surface, c.border, design::Stroke::hairline);
}

void QuestionCard::changeEvent(QEvent *event) {
    if (kit::isLookChange(event)) {
        applyLook();
    }
    QWidget::changeEvent(event);
}

ConfirmDialog::ConfirmDialog(Texts texts, QWidget *parent) : QuestionCard(kConfirmMaxWidth, parent) {
    setObjectName(QString::fromLatin1(object_names::kConfirmDialog));
    setAccessibleName(texts.title);
    warning_ = iconLabel(this, design::IconSize::large);
    title_ = cardText(this, kit::brandFont(kConfirmTitleSize, design::FontWeight::bold),
                      object_names::kConfirmDialogTitle, texts.title);
    close_ = new QToolButton(this);
    close_->setObjectName(QString::fromLatin1(object_names::kConfirmDialogClose));
    close_->setToolTip(texts.closeTooltip);
    close_->setAccessibleName(texts.closeTooltip);
    close_->setAutoRaise(true);
    close_->setCursor(Qt::PointingHandCursor);
    close_->setFocusPolicy(Qt::StrongFocus);
    close_->setFixedSize(design::ControlSize::minTarget, design::ControlSize::minTarget);
    close_->setIconSize(QSize(design::IconSize::large, design::IconSize::large));
    // The close button gives the same answer as Cancel, so callers cannot tell the two apart.
    connect(close_, &QToolButton::clicked, this, [this] { answer(false); });
    message_ = cardText(this, kit::brandFont(kConfirmMessageSize), object_names::kConfirmDialogMessage, texts.message);
    const auto &c = kit::colors();
    cancel_ = new DialogButton(AppLocalizations::of()->commonCancelButton(), {.focusColour = c.primary},
                               object_names::kConfirmDialogCancel, this);
    confirm_ = new DialogButton(
        texts.confirmLabel,
        {.fill = c.error, .text = design::ThemeColors::make(true).textPrimary, .focusColour = c.primary},
        object_names::kConfirmDialogConfirm, this);
    connect(cancel_, &QPushButton::clicked, this, [this] { answer(false); });
    connect(confirm_, &QPushButton::clicked, this, [this] { answer(true); });

    QHBoxLayout *heading = headingRow(warning_, title_);
    heading->addWidget(close_, 0, Qt::AlignVCenter);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(design::Spacing::m);
    buttons->addWidget(cancel_, 1);
    buttons->addWidget(confirm_, 1);
    QVBoxLayout *column = cardColumn(this, heading, message_);
    column->addSpacing(design::Spacing::xxl);
    column->addLayout(buttons);
    // Focus given to the card lands on Cancel, so a key pressed right after opening acts on the
    // choice that changes nothing.
    setFocusProxy(cancel_);
    // Comes last because it uses the icon, both labels and the close button, which must exist by
    // then.
    applyLook();
}

QString ConfirmDialog::message() const {
    return message_->text();
}

void ConfirmDialog::answer(bool confirmed) {
    // Closing through the host delivers the value that presentConfirmDialog() is waiting for. With
    // no host around the card, a press does nothing.
    if (OverlayHost *host = OverlayHost::of(this)) {
        host->close(this, confirmed);
    }
}

void ConfirmDialog::applyLook() {
    const auto &c = kit::colors();
    // The colour is baked into the pixmap, so a new look needs a new pixmap and not just a
    // repaint.
    warning_->setPixmap(design::iconPixmap(design::Icon::warning, design::IconSize::large, c.inProgress));
    close_->setIcon(design::icon(design::Icon::close, c.textSecondary));
    kit::setTextColour(*title_, c.textPrimary);
    kit::setTextColour(*message_, c.textSecondary);
    update();
}

// Takes over `dialog`: without a host it is deleted here, otherwise it is handed to the host and
// not touched again, so the caller must not use it after the answer.
runtime::Task<std::optional<bool>> presentConfirmDialog(QWidget *context, ConfirmDialog *dialog) {
    OverlayHost *host = context ? OverlayHost::of(context) : nullptr;
    if (!host) {
        delete dialog;
        co_return std::nullopt;
    }
    const QVariant result = co_await host->open(dialog, OverlayOptions{.kind = OverlayKind::dialog, .from = context});
    // Checked before the conversion, because toBool() on an invalid QVariant is false and a
    // dismissal would then look like Cancel.
    if (!result.isValid()) {
        co_return std::nullopt;
    }
    co_return result.toBool();
}

ConfirmDialog *makeDisconnectDialog(const QString &location) {
    const AppLocalizations &t = *AppLocalizations::of();
    return new ConfirmDialog({t.disconnectDialogTitle(), t.disconnectDialogBody(location), t.disconnectDialogConfirm(),
                              t.disconnectDialogCancelTooltip()});
}

runtime::Task<std::optional<bool>> showDisconnectDialog(QWidget *context, const QString &location) {
    // Not a coroutine itself: the dialog and its texts are built during the call, so `location`
    // need not outlive it while the answer is pending.
    return presentConfirmDialog(context, makeDisconnectDialog(location));
}

DoubleVpnDialog::DoubleVpnDialog(std::optional<QString> location, bool canRemember, PageOpener openPage,
                                 QWidget *parent)
    : QuestionCard(kDoubleVpnMaxWidth, parent),
      openPage_(std::move(openPage)) {
    const AppLocalizations &t = *AppLocalizations::of();
    setObjectName(QString::fromLatin1(object_names::kDoubleVpnDialog));
    setAccessibleName(t.doubleVpnTitle());
    icon_ = iconLabel(this, design::IconSize::large);
    title_ = cardText(this, kit::brandFont(kConfirmTitleSize, design::FontWeight::bold),
                      object_names::kDoubleVpnDialogTitle, t.doubleVpnTitle());
    message_ = cardText(this, kit::brandFont(kConfirmMessageSize), object_names::kDoubleVpnDialogMessage,
                        location && !location->isEmpty() ? t.doubleVpnBody(*location) : t.doubleVpnBodyNoLocation());
    // Without the box, remember_ stays null, and each later use tests it first.
    if (canRemember) {
        remember_ = new QCheckBox(t.doubleVpnRemember(), this);
        remember_->setObjectName(QString::fromLatin1(object_names::kDoubleVpnDialogRemember));
        remember_->setAccessibleName(remember_->text());
        remember_->setFont(kit::brandFont(kConfirmMessageSize));
    }
    const auto &c = kit::colors();
    stay_ = new DialogButton(t.doubleVpnStay(), {.fill = c.primaryButton, .text = c.onPrimaryButton},
                             object_names::kDoubleVpnDialogStay, this);
    connectAnyway_ =
        new DialogButton(t.doubleVpnConnectAnyway(), {}, object_names::kDoubleVpnDialogConnectAnyway, this);
    bypass_ = new DialogButton(t.doubleVpnBypass(), {}, object_names::kDoubleVpnDialogBypass, this);
    ok_ = new DialogButton(t.buttonOk(), {.fill = c.primaryButton, .text = c.onPrimaryButton},
                           object_names::kDoubleVpnDialogOk, this);
    // A hidden widget takes no height in the layout, so OK can sit in the column from the start
    // and showHelp() only has to switch visibility.
    ok_->hide();
    connect(stay_, &QPushButton::clicked, this, [this] { answer(DoubleVpnChoice::stay); });
    connect(connectAnyway_, &QPushButton::clicked, this, [this] { answer(DoubleVpnChoice::connectAnyway); });
    connect(bypass_, &QPushButton::clicked, this,
            [this] { runtime::spawn(runBypass(), QStringLiteral("router bypass page")); });
    connect(ok_, &QPushButton::clicked, this, [this] { answer(DoubleVpnChoice::bypass); });

    QVBoxLayout *column = cardColumn(this, headingRow(icon_, title_), message_);
    column->addSpacing(design::Spacing::l);
    if (remember_) {
        column->addWidget(remember_);
        column->addSpacing(design::Spacing::l);
    }
    for (DialogButton *button : {stay_, connectAnyway_, bypass_, ok_}) {
        column->addWidget(button);
        if (button != ok_) {
            column->addSpacing(kDoubleVpnButtonGap);
        }
    }
    setFocusProxy(stay_);
    applyLook();
}

QString DoubleVpnDialog::title() const {
    return title_->text();
}

QString DoubleVpnDialog::message() const {
    return message_->text();
}

QVariant DoubleVpnDialog::encode(const DoubleVpnAnswer &answer) {
    // The choice travels as an int, so the result is built from plain variant types. Staying with
    // the box ticked gives {int(DoubleVpnChoice::stay), true}, and decode() reads the two in that
    // order.
    return QVariantList{int(answer.choice), answer.remember};
}

std::optional<DoubleVpnAnswer> DoubleVpnDialog::decode(const QVariant &result) {
    const QVariantList parts = result.toList();
    // A dismissed dialog yields an invalid QVariant, whose toList() is empty: size 0 is not 2, so
    // the answer is none.
    if (parts.size() != 2) {
        return std::nullopt;
    }
    return DoubleVpnAnswer{DoubleVpnChoice(parts[0].toInt()), parts[1].toBool()};
}

void DoubleVpnDialog::answer(DoubleVpnChoice choice) {
    // Only the first answer counts; a second click while the host is still taking the card down is
    // ignored.
    if (closed_) {
        return;
    }
    const bool remember = choice != DoubleVpnChoice::bypass && remember_ && remember_->isChecked();
    if (OverlayHost *host = OverlayHost::of(this)) {
        // Set before close(), so a call that comes back in from there finds the card already
        // answered. Without a host it stays false and the card can still be answered.
        closed_ = true;
        host->close(this, encode({choice, remember}));
    }
}

runtime::Task<void> DoubleVpnDialog::runBypass() {
    // One attempt at a time: further presses of Bypass while the page is being opened start
    // nothing.
    if (bypassRunning_ || closed_) {
        co_return;
    }
    bypassRunning_ = true;
    // The dialog can be destroyed while the coroutine is suspended below, so after the co_await
    // members are reached only through this pointer.
    const QPointer<DoubleVpnDialog> self(this);
    // A copy held by the coroutine, so the opener survives the wait even if the dialog and its
    // openPage_ do not.
    const PageOpener open =
        openPage_ ? openPage_ : PageOpener([](QUrl uri) { return openExternalLink(std::move(uri)); });
    bool opened = false;
    try {
        opened = co_await open(routerBypassPageUri());
    } catch (const std::exception &error) {
        // A failure to open is "not opened"; anything else is a defect and goes on up.
        log::l(QStringLiteral("DoubleVpnDialog"), QStringLiteral("router page did not open"),
               QString::fromUtf8(error.what()));
        opened = false;
    }
    // The pointer is tested first, as closed_ can be read only from a living dialog. If the user
    // chose Stay while the page was opening, that answer stands and the outcome here is dropped.
    if (!self || self->closed_) {
        co_return;
    }
    if (opened) {
        self->answer(DoubleVpnChoice::bypass);
        co_return;
    }
    self->bypassRunning_ = false;
    self->showHelp();
}

void DoubleVpnDialog::showHelp() {
    const AppLocalizations &t = *AppLocalizations::of();
    helpShown_ = true;
    setCardText(*title_, t.doubleVpnBypass());
    setCardText(*message_, t.doubleVpnBypassHelp());
    for (QWidget *normal :
         {static_cast<QWidget *>(stay_), static_cast<QWidget *>(connectAnyway_), static_cast<QWidget *>(bypass_)}) {
        normal->hide();
    }
    if (remember_) {
        remember_->hide();
    }
    ok_->show();
    // The view changed its height: centred again where the host put it.
    if (QWidget *surface = parentWidget()) {
        // Capped at the surface, so the card never grows past the window. On an 800 by 600
        // surface, a 440 by 300 card goes to x = 180, y = 150.
        const QSize size = sizeHint().boundedTo(surface->size());
        setGeometry((surface->width() - size.width()) / 2, (surface->height() - size.height()) / 2, size.width(),
                    size.height());
    }
    // After this frame, when the OK button can take the focus.
    const QPointer<DoubleVpnDialog> self(this);
    runtime::Scheduler::instance().post([self] {
        // By the time the posted call runs, the card may have been destroyed or hidden.
        if (self && self->ok_->isVisible()) {
            self->ok_->setFocus(Qt::OtherFocusReason);
        }
    });
}

void DoubleVpnDialog::applyLook() {
    const auto &c = kit::colors();
    icon_->setPixmap(design::iconPixmap(design::Icon::router, design::IconSize::large, c.primary));
    kit::setTextColour(*title_, c.textPrimary);
    kit::setTextColour(*message_, c.textSecondary);
    if (remember_) {
        kit::setTextColour(*remember_, c.textPrimary);
    }
    // The hidden one of the two is updated as well, so it has the right colours if it is shown
    // later.
    for (DialogButton *filled : {stay_, ok_}) {
        filled->setLook({.fill = c.primaryButton, .text = c.onPrimaryButton});
    }
    update();
}

// The location and the opener are taken by value because a coroutine may outlive its caller's
// arguments; both are then moved into the dialog.
runtime::Task<std::optional<DoubleVpnAnswer>>
showDoubleVpnDialog(QWidget *context, bool canRemember, std::optional<QString> location, PageOpener openPage) {
    OverlayHost *host = context ? OverlayHost::of(context) : nullptr;
    // Tested before the dialog is created, so unlike in presentConfirmDialog() there is nothing to
    // delete.
    if (!host) {
        co_return std::nullopt;
    }
    auto *dialog = new DoubleVpnDialog(std::move(location), canRemember, std::move(openPage));
    const QVariant result = co_await host->open(dialog, OverlayOptions{.kind = OverlayKind::dialog, .from = context});
    co_return DoubleVpnDialog::decode(result);
}

} // namespace velmor
