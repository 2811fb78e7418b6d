/*
 * Shows an error as a modal dialog in the overlay host of the caller's window. The free function
 * at the end finds or creates that host, localizes the message, hands over a new dialog and
 * returns the host's future. Inside the dialog, a click on the button and the confirming keys meet
 * in dismiss, which asks the host to close it. Colours and the button's caption are set at
 * construction and again from changeEvent.
 */
#include "ui/common/platform_alert.h"

#include "design/metrics.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "navigation/overlay_host.h"
#include "ui/common/global_utils.h"
#include "ui/common/kit_style.h"
#include "ui/object_names.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmor {

// The title and message are stored as given. retranslate touches only the button's caption, so an
// open alert keeps these two in the language it was opened in.
AlertDialog::AlertDialog(QString title, QString message, QWidget *parent) : QWidget(parent) {
    setObjectName(QString::fromLatin1(object_names::kPlatformAlert));
    setAttribute(Qt::WA_StyledBackground, false);
    title_ = kit::plainLabel(this, kit::brandFont(int(design::TypeSize::title), design::FontWeight::bold),
                             object_names::kPlatformAlertTitle);
    title_->setText(title);
    title_->setWordWrap(true);
    message_ =
        kit::plainLabel(this, kit::brandFont(int(design::TypeSize::bodyLarge)), object_names::kPlatformAlertMessage);
    message_->setText(message);
    message_->setWordWrap(true);
    // Selection by mouse lets the user copy the error text, while Tab still does not stop at the
    // label.
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ok_ = new QPushButton(this);
    ok_->setObjectName(QString::fromLatin1(object_names::kPlatformAlertOk));
    // Outside a QDialog too, an auto-default button that has focus reacts to Return and Enter by
    // itself.
    ok_->setAutoDefault(true);
    design::setButtonRole(*ok_, design::ButtonRole::text);
    connect(ok_, &QPushButton::clicked, this, [this] { dismiss(); });

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(design::Spacing::xxl, design::Spacing::xxl, design::Spacing::xxl, design::Spacing::l);
    column->setSpacing(design::Spacing::l);
    column->addWidget(title_);
    column->addWidget(message_);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    column->addLayout(buttons);
    setAccessibleName(title);
    applyLook();
    retranslate();
}

QString AlertDialog::message() const {
    return message_->text();
}

// The wider of the two texts, measured on one line, plus the side margins gives the wish, which is
// then clamped. A message wider than the maximum therefore wraps, and the height is asked for at
// the clamped width so that the wrapped lines fit.
QSize AlertDialog::sizeHint() const {
    const QMargins margins = layout()->contentsMargins();
    const int textWidth = std::max(title_->fontMetrics().horizontalAdvance(title_->text()),
                                   message_->fontMetrics().horizontalAdvance(message_->text()));
    const int width = std::clamp(textWidth + margins.left() + margins.right(), int(design::ContentWidth::alertMin),
                                 int(design::ContentWidth::alertMax));
    return {width, layout()->totalHeightForWidth(width)};
}

QSize AlertDialog::minimumSizeHint() const {
    return {design::ContentWidth::alertMin, 0};
}

void AlertDialog::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const auto &c = kit::colors();
    kit::paintBox(painter, QRectF(rect()), design::Radius::dialog, c.surface, c.border, design::Stroke::hairline);
}

// Qt passes a key press the focused child did not accept up to here. Going through click() keeps
// one way out for keys and mouse. Other keys, Escape included, go on to the base class.
void AlertDialog::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Select) {
        event->accept();
        ok_->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void AlertDialog::changeEvent(QEvent *event) {
    kit::followChange(
        event, [this] { applyLook(); }, [this] { retranslate(); });
    QWidget::changeEvent(event);
}

void AlertDialog::applyLook() {
    const auto &c = kit::colors();
    kit::setTextColour(*title_, c.textPrimary);
    kit::setTextColour(*message_, c.textSecondary);
    update();
}

void AlertDialog::retranslate() {
    const QString ok = AppLocalizations::of()->buttonOk();
    ok_->setText(ok);
    ok_->setAccessibleName(ok);
}

// The host has to do the closing when there is one, since it handed out the future for this
// dialog. Without a host, deletion waits for the event loop because this runs inside the button's
// clicked signal, and an immediate delete would destroy the sender while it is still emitting.
void AlertDialog::dismiss() {
    if (OverlayHost *host = OverlayHost::of(this)) {
        host->close(this);
    } else {
        deleteLater();
    }
}

// The context must not be null: its window is read before anything else.
runtime::Future<QVariant> showPlatformAwareError(QWidget *context, const QString &message) {
    QWidget *window = context->window();
    OverlayHost *host = OverlayHost::of(context);
    if (!host) {
        // A window without overlays yet gets its host now.
        host = new OverlayHost(window);
    }
    auto *alert = new AlertDialog(AppLocalizations::of()->appTitle(), resolveLocalizedMessage(message));
    return host->open(alert, OverlayOptions{.kind = OverlayKind::dialog, .dismissible = true, .from = context});
}

} // namespace velmor
