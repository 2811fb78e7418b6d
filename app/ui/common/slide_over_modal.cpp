/*
 * Builds a titled side panel around a body widget the caller supplies and plays its entrance. A
 * call to show() finds or makes the overlay host, creates the panel and hands it over; the host
 * returns the future that receives the value closeWith() later passes back through the host. The
 * first show event puts a blurred backdrop under the panel and starts the slide, which moves and
 * fades the panel together. Colours and translated texts are set in their own methods, so that
 * theme and language changes can run them again.
 */
#include "ui/common/slide_over_modal.h"

#include "design/metrics.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "navigation/overlay_host.h"
#include "ui/common/blurred_backdrop.h"
#include "ui/common/kit_style.h"
#include "ui/object_names.h"

#include <QEasingCurve>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace velmor {

SlideOverModal::SlideOverModal(QString title, design::Icon icon, QWidget *body, QWidget *parent)
    : QWidget(parent),
      icon_(icon),
      body_(body) {
    setObjectName(QString::fromLatin1(object_names::kSlideOverModal));
    setAccessibleName(title);

    header_ = new QWidget(this);
    header_->setObjectName(QString::fromLatin1(object_names::kSlideOverHeader));
    iconLabel_ = new QLabel(header_);
    iconLabel_->setFixedSize(design::IconSize::large, design::IconSize::large);
    title_ = kit::plainLabel(header_, kit::brandFont(int(design::TypeSize::headline), design::FontWeight::bold),
                             object_names::kSlideOverTitle);
    title_->setText(title);
    title_->setWordWrap(true);
    close_ = new QPushButton(header_);
    close_->setObjectName(QString::fromLatin1(object_names::kSlideOverClose));
    close_->setFixedSize(design::ControlSize::minTarget, design::ControlSize::minTarget);
    close_->setIconSize(QSize(design::IconSize::large, design::IconSize::large));
    design::setButtonRole(*close_, design::ButtonRole::text);
    // The lambda drops the signal's checked flag, so the panel closes with the default, invalid
    // QVariant.
    connect(close_, &QPushButton::clicked, this, [this] { closeWith(); });
    auto *headerRow = new QHBoxLayout(header_);
    headerRow->setContentsMargins(design::Spacing::xxl, design::Spacing::l, design::Spacing::m, design::Spacing::l);
    headerRow->setSpacing(design::Spacing::m);
    headerRow->addWidget(iconLabel_, 0, Qt::AlignVCenter);
    headerRow->addWidget(title_, 1, Qt::AlignVCenter);
    headerRow->addWidget(close_, 0, Qt::AlignVCenter);

    divider_ = new QWidget(this);
    divider_->setFixedHeight(design::Stroke::hairline);
    divider_->setAutoFillBackground(true);

    scroll_ = kit::pageScrollArea(this, object_names::kSlideOverBody);
    scroll_->setAccessibleName(title);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setWidget(body);
    // QScrollArea::setWidget() takes ownership of the body and turns its background fill on, so
    // this has to come after it; otherwise the body would paint over the panel's surface.
    body->setAutoFillBackground(false);

    auto *column = new QVBoxLayout(this);
    // The border is drawn inside the panel's edge; the content stays clear of it.
    column->setContentsMargins(design::Stroke::hairline, design::Stroke::hairline, design::Stroke::hairline,
                               design::Stroke::hairline);
    column->setSpacing(0);
    column->addWidget(header_);
    column->addWidget(divider_);
    column->addWidget(scroll_, 1);
    applyLook();
    retranslate();
}

// `context` must not be null: its window is what a new host is made on when none is found.
runtime::Future<QVariant> SlideOverModal::show(QWidget *context, const QString &title, design::Icon icon,
                                               QWidget *body) {
    OverlayHost *host = OverlayHost::of(context);
    if (!host) {
        host = new OverlayHost(context->window());
    }
    auto *panel = new SlideOverModal(title, icon, body);
    return host->open(panel, OverlayOptions{.kind = OverlayKind::slideOver, .dismissible = true, .from = context});
}

// The walk starts at `widget` itself, so a panel finds itself, and a null widget gives null.
SlideOverModal *SlideOverModal::of(QWidget *widget) {
    for (QWidget *at = widget; at; at = at->parentWidget()) {
        if (auto *panel = qobject_cast<SlideOverModal *>(at)) {
            return panel;
        }
    }
    return nullptr;
}

// Without a host above the panel nothing happens and `result` is dropped.
void SlideOverModal::closeWith(QVariant result) {
    if (OverlayHost *host = OverlayHost::of(this)) {
        host->close(this, std::move(result));
    }
}

QString SlideOverModal::title() const {
    return title_->text();
}

QSize SlideOverModal::sizeHint() const {
    return {design::Breakpoint::panel, QWidget::sizeHint().height()};
}

void SlideOverModal::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const auto &c = kit::colors();
    kit::paintBox(painter, QRectF(rect()), kit::Corners::startSide(design::Radius::sheet),
                  layoutDirection() == Qt::RightToLeft, c.surface, c.border, design::Stroke::hairline);
}

void SlideOverModal::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // Show events come again after a hide or when a minimised window is restored; the flag keeps
    // the backdrop and the slide to the first one.
    if (entered_) {
        return;
    }
    entered_ = true;
    // Inside the overlay host the panel stands on its scrim, over the window's surface.
    backdrop_ = BlurredBackdrop::under(this, design::Effects::backdropBlur);
    slideIn();
}

void SlideOverModal::slideIn() {
    const auto duration = design::motionDuration(design::Motion::panel);
    // With no duration the panel stays where it was placed, with no opacity effect.
    if (duration.count() <= 0) {
        return;
    }
    auto *fade = new QGraphicsOpacityEffect(this);
    setGraphicsEffect(fade);
    entrance_ = new QVariantAnimation(this);
    entrance_->setDuration(int(duration.count()));
    entrance_->setEasingCurve(QEasingCurve::OutCubic);
    entrance_->setStartValue(0.0);
    entrance_->setEndValue(1.0);
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    connect(entrance_, &QVariantAnimation::valueChanged, this, [this, fade, rightToLeft](const QVariant &value) {
        const qreal t = value.toReal();
        fade->setOpacity(t);
        // The host keeps the panel's place; the panel starts one full width beyond the end edge.
        const int away = int((1 - t) * width());
        // The resting place is worked out again on each tick, so a window resized during the slide
        // still gets the panel at its edge.
        QWidget *area = parentWidget();
        const int home = rightToLeft ? 0 : (area ? area->width() - width() : x());
        // A panel 768 wide in an area 1920 wide at t = 0.25 is 576 away from home: x is 1152 + 576
        // = 1728, or -576 in right-to-left text.
        move(rightToLeft ? home - away : home + away, y());
    });
    // Clearing the effect also deletes it; the panel then paints directly again instead of through
    // an offscreen image.
    connect(entrance_, &QVariantAnimation::finished, this, [this] { setGraphicsEffect(nullptr); });
    entrance_->start(QAbstractAnimation::DeleteWhenStopped);
}

void SlideOverModal::changeEvent(QEvent *event) {
    kit::followChange(
        event, [this] { applyLook(); }, [this] { retranslate(); });
    QWidget::changeEvent(event);
}

// The header icon takes the dark theme's accent whichever theme is applied; the other colours
// follow the current one.
void SlideOverModal::applyLook() {
    const auto &c = kit::colors();
    iconLabel_->setPixmap(
        design::iconPixmap(icon_, design::IconSize::large, design::VelmorTheme::dark().colors.accent));
    kit::setTextColour(*title_, c.textPrimary);
    close_->setIcon(design::icon(design::Icon::close, c.textSecondary));
    QPalette palette = divider_->palette();
    palette.setColor(QPalette::Window, c.border);
    divider_->setPalette(palette);
    update();
}

// The title is left alone: it is the caller's string and stays as it was given.
void SlideOverModal::retranslate() {
    const QString close = AppLocalizations::of()->commonCloseTooltip();
    close_->setToolTip(close);
    close_->setAccessibleName(close);
}

} // namespace velmor
