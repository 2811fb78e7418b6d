/*
 * Lays out an icon, a message and optional buttons in a row and paints a tinted rounded box behind
 * them. The tone decides one colour, which toneColour supplies to the icon, the action buttons,
 * the fill and the border. A look change runs applyLook to hand the colours out again, while a
 * language change renews only the close button's texts, because the message and the action labels
 * come from the caller. showBanner puts a finished banner into the overlay host of a window.
 */
#include "ui/common/notice_banner.h"

#include "design/metrics.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "navigation/overlay_host.h"
#include "ui/common/kit_style.h"
#include "ui/common/text_block.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

namespace velmor {

namespace {

// Tints of the box: its fill and its border, as opacities of the tone's colour.
constexpr double kAccentFillOpacity = 0.10;
constexpr double kErrorFillOpacity = 0.12;
constexpr double kBorderOpacity = 0.40;
constexpr qreal kMessageLineHeight = 1.4;

} // namespace

NoticeBanner::NoticeBanner(Tone tone, design::Icon icon, QString message, QWidget *parent)
    : QWidget(parent),
      tone_(tone),
      icon_(icon) {
    iconLabel_ = new QLabel(this);
    iconLabel_->setFixedSize(design::IconSize::medium, design::IconSize::medium);
    message_ = new TextBlock(this);
    message_->setFont(kit::brandFont(int(design::TypeSize::body)));
    message_->setLineHeight(kMessageLineHeight);
    message_->setWordWrap(true);
    message_->setText(message);
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(design::Spacing::m, design::Spacing::sm, design::Spacing::xs, design::Spacing::sm);
    row_->setSpacing(design::Spacing::sm);
    row_->addWidget(iconLabel_, 0, Qt::AlignVCenter);
    row_->addWidget(message_, 1, Qt::AlignVCenter);
    setAccessibleName(message);
    applyLook();
}

void NoticeBanner::setMessage(const QString &message) {
    message_->setText(message);
    // The accessible name repeats the message, so both have to change together or a screen reader
    // would announce the old text.
    setAccessibleName(message);
}

QString NoticeBanner::message() const {
    return message_->text();
}

QPushButton *NoticeBanner::addAction(const QString &objectName) {
    auto *button = new QPushButton(this);
    button->setObjectName(objectName);
    design::setButtonRole(*button, design::ButtonRole::text);
    kit::setTextColour(*button, toneColour());
    // An action takes the close button's place and pushes it along, so actions keep their call
    // order and closing stays last. With the icon at 0, the message at 1 and the close button at
    // 2, the first action goes in at 2 and the second at 3. Without a close button, count()
    // appends.
    row_->insertWidget(close_ ? row_->indexOf(close_) : row_->count(), button, 0, Qt::AlignVCenter);
    return button;
}

QPushButton *NoticeBanner::addCloseButton(const QString &objectName) {
    close_ = new QPushButton(this);
    close_->setObjectName(objectName);
    close_->setFixedSize(design::ControlSize::minTarget, design::ControlSize::minTarget);
    close_->setIconSize(QSize(design::IconSize::medium, design::IconSize::medium));
    design::setButtonRole(*close_, design::ButtonRole::text);
    row_->addWidget(close_, 0, Qt::AlignVCenter);
    // Shown over the window, the banner goes; placed by a screen, the screen decides.
    connect(close_, &QPushButton::clicked, this, [this] {
        // The host is looked up at the click, not when the button is made, because a banner can
        // get its buttons before it is put over a window.
        if (OverlayHost *host = OverlayHost::of(this)) {
            host->close(this);
        }
    });
    // The constructor's applyLook ran while close_ was still null and skipped it, so the icon,
    // tooltip and accessible name are set here.
    applyLook();
    retranslate();
    return close_;
}

QColor NoticeBanner::toneColour() const {
    const auto &c = kit::colors();
    return tone_ == Tone::accent ? c.accent : c.error;
}

void NoticeBanner::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const QColor colour = toneColour();
    // Opaque underneath, so the banner reads the same over the window as in a page.
    kit::paintBox(painter, QRectF(rect()), design::Radius::box, kit::colors().background, QColor(), 0);
    const double fill = tone_ == Tone::accent ? kAccentFillOpacity : kErrorFillOpacity;
    // The translucent tint goes over the opaque box just painted; reversing the two would hide it.
    kit::paintBox(painter, QRectF(rect()), design::Radius::box, design::ThemeColors::withOpacity(colour, fill),
                  design::ThemeColors::withOpacity(colour, kBorderOpacity), design::Stroke::hairline);
}

void NoticeBanner::changeEvent(QEvent *event) {
    kit::followChange(
        event, [this] { applyLook(); }, [this] { retranslate(); });
    QWidget::changeEvent(event);
}

void NoticeBanner::applyLook() {
    const auto &c = kit::colors();
    iconLabel_->setPixmap(design::iconPixmap(icon_, design::IconSize::medium, toneColour()));
    kit::setTextColour(*message_, c.textPrimary);
    // Action buttons are kept in no list and are found as direct children instead. The close
    // button is among them and is left out, since its icon uses the secondary text colour.
    for (QPushButton *button : findChildren<QPushButton *>(Qt::FindDirectChildrenOnly)) {
        if (button != close_) {
            kit::setTextColour(*button, toneColour());
        }
    }
    if (close_) {
        close_->setIcon(design::icon(design::Icon::close, c.textSecondary));
    }
    // paintEvent reads the colours afresh, so a repaint is enough to renew the box.
    update();
}

void NoticeBanner::retranslate() {
    if (close_) {
        const QString close = AppLocalizations::of()->commonCloseTooltip();
        close_->setToolTip(close);
        close_->setAccessibleName(close);
    }
}

runtime::Future<QVariant> showBanner(QWidget *context, NoticeBanner *banner) {
    OverlayHost *host = OverlayHost::of(context);
    if (!host) {
        // Created only when the lookup finds no host, so an existing one is reused.
        host = new OverlayHost(context->window());
    }
    return host->open(banner, OverlayOptions{.kind = OverlayKind::banner, .dismissible = false});
}

} // namespace velmor
