/*
 * Draws a dialog's button entirely by hand from a Look: box, hover or pressed layer, then a
 * centred label. Colours missing from the Look fall back to the theme at paint time. The focus
 * ring depends on both focus and keyboard mode, so a change in either asks for a repaint.
 */
#include "ui/dashboard/dialog_button.h"

#include "design/colors.h"
#include "design/metrics.h"
#include "ui/common/focus_ring.h"
#include "ui/common/keyboard_highlight.h"

#include <QKeyEvent>
#include <QPainter>

namespace velmor {

namespace {
constexpr int kLabelSize = 15;
} // namespace

DialogButton::DialogButton(const QString &label, Look look, const char *objectName, QWidget *parent)
    : QPushButton(label, parent),
      look_(std::move(look)) {
    setObjectName(QString::fromLatin1(objectName));
    setAccessibleName(label);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // Makes Qt repaint when the pointer enters or leaves, which paintEvent() relies on for its
    // hover layer.
    setAttribute(Qt::WA_Hover);
    // Inside a QDialog, push buttons are auto-default unless told otherwise, and Enter could then
    // press one that the user did not choose.
    setAutoDefault(false);
    setFont(kit::brandFont(kLabelSize, design::FontWeight::semibold));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(&KeyboardHighlight::instance(), &KeyboardHighlight::modeChanged, this, [this] { update(); });
}

void DialogButton::setLook(Look look) {
    look_ = std::move(look);
    update();
}

bool DialogButton::focusShown() const {
    return hasFocus() && KeyboardHighlight::instance().keyboardMode();
}

QSize DialogButton::sizeHint() const {
    return {fontMetrics().horizontalAdvance(text()) + 2 * design::Spacing::xxl, design::ControlSize::button};
}

// Narrower than the label may need, so a layout can squeeze the button; paintEvent() then elides
// the text.
QSize DialogButton::minimumSizeHint() const {
    return {design::ControlSize::button, design::ControlSize::button};
}

void DialogButton::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto &c = kit::colors();
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    const QRectF box(rect());
    const QColor fill = look_.fill.value_or(QColor(Qt::transparent));
    const QColor text = look_.text.value_or(c.textPrimary);
    const bool focus = focusShown();
    // Focus wins over the rest: a focused button gets the ring, filled or not. Without focus a
    // filled box has no border and an unfilled one gets a hairline.
    const QColor border =
        focus ? look_.focusColour.value_or(TvFocusRing::colorOf()) : (look_.fill ? QColor() : c.border);
    const qreal borderWidth = focus ? design::Stroke::focusRing : (look_.fill ? 0 : design::Stroke::hairline);
    kit::paintBox(painter, box, look_.corners, rightToLeft, fill, border, borderWidth);
    // Tinted with the label's colour and drawn before the label, which keeps the text itself
    // untinted. Pressed takes precedence over hover.
    if (isDown() || underMouse()) {
        kit::paintBox(painter, box, look_.corners, rightToLeft,
                      design::ThemeColors::withOpacity(text, isDown() ? design::kPressedLayer : design::kHoverLayer),
                      QColor(), 0);
    }
    painter.setPen(text);
    painter.setFont(font());
    const int room = width() - 2 * design::Spacing::l;
    // The qualified call is needed because the local text is a colour. If Spacing::l were 16, a
    // 200 pixel button would leave 168 for the label.
    painter.drawText(rect(), Qt::AlignCenter, fontMetrics().elidedText(QPushButton::text(), Qt::ElideRight, room));
}

// Holding an activation key clicks once. The repeats are still accepted, so they reach neither
// QPushButton nor the parent.
void DialogButton::keyPressEvent(QKeyEvent *event) {
    if (kit::isActivationKey(event->key())) {
        event->accept();
        if (!event->isAutoRepeat()) {
            click();
        }
        return;
    }
    QPushButton::keyPressEvent(event);
}

void DialogButton::focusInEvent(QFocusEvent *event) {
    QPushButton::focusInEvent(event);
    update();
}

void DialogButton::focusOutEvent(QFocusEvent *event) {
    QPushButton::focusOutEvent(event);
    update();
}

} // namespace velmor
