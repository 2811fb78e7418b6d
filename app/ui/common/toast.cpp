/*
 * Builds a brief message box with an optional action button and opens it through the window's
 * overlay host. The host gets the duration and closes the toast; the toast itself only lays out,
 * paints and handles the button. Its colours come from the look opposite to the current one and
 * are read again on a change of look.
 */
#include "ui/common/toast.h"

#include "design/metrics.h"
#include "design/theme.h"
#include "ui/common/kit_style.h"
#include "ui/object_names.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

namespace velmor {

namespace {

// The toast stands out from the page: the other look's colours.
const design::ThemeColors &inverse() {
    return design::VelmorTheme::of(!kit::colors().dark).colors;
}

} // namespace

Toast::Toast(QString message, QString actionLabel, std::function<void()> action, QWidget *parent)
    : QWidget(parent),
      run_(std::move(action)) {
    setObjectName(QString::fromLatin1(object_names::kToast));
    // Neither the toast nor its button takes the keyboard focus, so a toast does not interrupt
    // someone typing.
    setFocusPolicy(Qt::NoFocus);
    message_ = kit::plainLabel(this, kit::brandFont(int(design::TypeSize::body)), object_names::kToastMessage);
    message_->setText(message);
    message_->setWordWrap(true);
    setAccessibleName(message);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(design::Spacing::l, design::Spacing::ml, design::Spacing::s, design::Spacing::ml);
    row->setSpacing(design::Spacing::s);
    row->addWidget(message_, 1);
    // The button needs both a label and something to run; with only one of them the toast shows
    // just its message.
    if (!actionLabel.isEmpty() && run_) {
        action_ = new QPushButton(actionLabel, this);
        action_->setObjectName(QString::fromLatin1(object_names::kToastAction));
        action_->setAccessibleName(actionLabel);
        action_->setFocusPolicy(Qt::NoFocus);
        design::setButtonRole(*action_, design::ButtonRole::text);
        connect(action_, &QPushButton::clicked, this, [this] {
            // Copied to a local first, because closing may destroy the toast and its members
            // before the action runs.
            const auto run = run_;
            if (OverlayHost *host = OverlayHost::of(this)) {
                host->close(this);
            }
            run();
        });
        row->addWidget(action_, 0, Qt::AlignVCenter);
    } else {
        // Without a button the right margin grows to match the left one.
        row->setContentsMargins(design::Spacing::l, design::Spacing::ml, design::Spacing::l, design::Spacing::ml);
    }
    applyLook();
}

QString Toast::message() const {
    return message_->text();
}

QSize Toast::sizeHint() const {
    const QMargins m = layout()->contentsMargins();
    int width = message_->sizeHint().width() + m.left() + m.right();
    if (action_) {
        width += action_->sizeHint().width() + layout()->spacing();
    }
    // The width is capped before the height is computed, so a long message wraps and the height
    // covers its extra lines.
    width = std::min(width, int(design::ContentWidth::toastMax));
    return {width, layout()->totalHeightForWidth(width)};
}

void Toast::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    kit::paintBox(painter, QRectF(rect()), design::Radius::box, inverse().surface, inverse().border,
                  design::Stroke::hairline);
}

void Toast::changeEvent(QEvent *event) {
    kit::followChange(event, [this] { applyLook(); });
    QWidget::changeEvent(event);
}

void Toast::applyLook() {
    // The label and the button keep their own colours, so they are set here, while the box reads
    // its colours at each paint.
    kit::setTextColour(*message_, inverse().textPrimary);
    if (action_) {
        kit::setTextColour(*action_, inverse().accent);
    }
    update();
}

runtime::Future<QVariant> showToast(QWidget *context, const QString &message, runtime::Duration duration,
                                    QString actionLabel, std::function<void()> action) {
    // An existing host is reused; otherwise one is made on the context's window, so the context
    // must not be null then. The toast is built without a parent and handed to the host, whose
    // future is returned.
    OverlayHost *host = OverlayHost::of(context);
    if (!host) {
        host = new OverlayHost(context->window());
    }
    auto *toast = new Toast(message, std::move(actionLabel), std::move(action));
    return host->open(toast, OverlayOptions{.kind = OverlayKind::toast, .dismissible = false, .duration = duration});
}

} // namespace velmor
