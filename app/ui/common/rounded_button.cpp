/*
 * Draws a rounded push button itself and keeps it in step with one set of options. The setters
 * change an option and refresh the widget; enabled state, spinner and label view all follow from
 * the action and the loading flag. Fill, outline, pointer layer and text are painted here, whereas
 * the spinner and an optional label view are child widgets in a centred row. Mouse and keyboard
 * presses both run the stored action.
 */
#include "ui/common/rounded_button.h"

#include "design/metrics.h"
#include "design/theme.h"
#include "ui/common/busy_indicator.h"
#include "ui/common/focus_ring.h"
#include "ui/common/html_entities.h"
#include "ui/common/kit_style.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>

#include <cmath>

namespace velmor {

namespace {

// Shown as it is in every language, since it does not come from the catalogue.
const QString kNoText = QStringLiteral("No text");

// The disabled fill: the look's text colour at this opacity.
constexpr double kDisabledFillOpacity = 0.12;

QFont labelFont() {
    return kit::brandFont(int(design::TypeSize::display), design::FontWeight::bold, design::kBrandLetterSpacing);
}

} // namespace

VelmorRoundedButton::VelmorRoundedButton(Options options, QWidget *parent)
    : QAbstractButton(parent),
      options_(std::move(options)) {
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setFont(labelFont());
    // Filled in before the focus style and painting, which both read the corners without checking
    // that they are set.
    if (!options_.corners) {
        options_.corners = kit::Corners::all(design::Radius::sheet);
    }
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(design::Spacing::xxl, 0, design::Spacing::xxl, 0);
    row->setAlignment(Qt::AlignCenter);
    spinner_ = new BusyIndicator(design::IconSize::large, design::Stroke::emphasis,
                                 design::VelmorTheme::dark().colors.textPrimary, this);
    spinner_->setObjectName(QStringLiteral("roundedButtonSpinner"));
    row->addWidget(spinner_, 0, Qt::AlignCenter);
    if (options_.labelView) {
        // Reparenting makes the button the owner. The view must let mouse events through, or a
        // press on the label would land on the view and not on the button.
        options_.labelView->setParent(this);
        options_.labelView->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(options_.labelView, 0, Qt::AlignCenter);
    }
    focusStyle_ = withTvFocus(*this, *options_.corners, true);
    // The action is looked up at the moment of the click, so setOnPressed can replace it without a
    // new connection.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (options_.onPressed && !options_.loading) {
            options_.onPressed();
        }
    });
    if (options_.labelText) {
        setLabelText(*options_.labelText);
    } else {
        setText(shownLabel());
        refreshAccessibleName();
    }
    refreshState();
}

// The namespace has to be spelled out: the bare name would find this member first and call itself
// without end.
FocusRingOverlay *VelmorRoundedButton::withTvFocus(QAbstractButton &button, kit::Corners corners, bool fill) {
    return velmor::withTvFocus(button, corners, fill);
}

void VelmorRoundedButton::setLoading(bool loading) {
    options_.loading = loading;
    refreshState();
}

void VelmorRoundedButton::setOnPressed(std::function<void()> onPressed) {
    options_.onPressed = std::move(onPressed);
    refreshState();
}

// The decoded text must be stored first because shownLabel reads it. "Save &amp; exit" becomes
// "Save & exit" for the display, the accessible name and the width alike.
void VelmorRoundedButton::setLabelText(const QString &labelText) {
    options_.labelText = labelText;
    decoded_ = decodeHtmlEntities(labelText);
    const QString shown = shownLabel();
    setText(shown);
    refreshAccessibleName();
    updateGeometry();
    update();
}

// With a label view but no label text this is empty, not "No text".
QString VelmorRoundedButton::shownLabel() const {
    if (!options_.labelText && !options_.labelView) {
        return kNoText;
    }
    return decoded_;
}

// A label view that is a text names the button; otherwise the label text does.
void VelmorRoundedButton::refreshAccessibleName() {
    // A label view that is not a QLabel matches neither branch, so the accessible name stays
    // whatever was set before.
    if (auto *label = qobject_cast<QLabel *>(options_.labelView)) {
        setAccessibleName(label->text());
    } else if (!options_.labelView) {
        setAccessibleName(shownLabel());
    }
}

bool VelmorRoundedButton::focusStyleShown() const {
    return focusStyle_->ringShown();
}

// Loading outranks the action: a new action given during loading leaves the button disabled until
// setLoading(false). The spinner and the label view share the row, so exactly one of them is
// visible at a time when there is a view.
void VelmorRoundedButton::refreshState() {
    setEnabled(static_cast<bool>(options_.onPressed) && !options_.loading);
    spinner_->setVisible(options_.loading);
    if (options_.labelView) {
        options_.labelView->setVisible(!options_.loading);
    }
    update();
}

// The loading flag plays no part, so the button keeps its size when the spinner replaces the
// label. Text width is rounded up with a spare pixel to keep a label that just fits from being
// elided: 280.4 becomes 281, then 282, plus the side margins. Anything below the minimum width is
// raised to it.
QSize VelmorRoundedButton::sizeHint() const {
    const QMargins m = layout()->contentsMargins();
    int width = m.left() + m.right();
    int height = design::ControlSize::button;
    if (options_.labelView) {
        const QSize view = options_.labelView->sizeHint();
        width += view.width();
        height = std::max(height, view.height());
    } else {
        width += int(std::ceil(QFontMetricsF(font()).horizontalAdvance(shownLabel()))) + 1;
        height = std::max(height, fontMetrics().height());
    }
    return {std::max(width, int(design::ControlSize::roundedButtonWidth)), height};
}

QSize VelmorRoundedButton::minimumSizeHint() const {
    return {design::ControlSize::roundedButtonWidth, design::ControlSize::button};
}

// A loading button is disabled too, but keeps its normal fill; the faded fill is only for a button
// without an action.
QColor VelmorRoundedButton::background() const {
    const auto &c = kit::colors();
    if (!isEnabled() && !options_.loading) {
        return design::ThemeColors::withOpacity(c.textPrimary, kDisabledFillOpacity);
    }
    if (options_.secondary) {
        return options_.backgroundColour.value_or(c.background);
    }
    return c.primaryButton;
}

QColor VelmorRoundedButton::foreground() const {
    const auto &c = kit::colors();
    if (!isEnabled()) {
        return c.textDisabled;
    }
    return options_.secondary ? c.accent : design::VelmorTheme::dark().colors.textPrimary;
}

void VelmorRoundedButton::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    // An unset border means the default outline, while BorderSide::none() means a width of zero.
    const BorderSide border =
        options_.border.value_or(BorderSide{design::VelmorTheme::dark().colors.textPrimary, design::Stroke::emphasis});
    const QRectF box(rect());
    kit::paintBox(painter, box, *options_.corners, rightToLeft, background(), border.colour, border.width);
    if (isEnabled()) {
        QColor ink;
        // Pressed is tested first because a button held down is usually under the pointer as well.
        // When neither applies the colour stays invalid and no layer is painted.
        if (isDown()) {
            ink = design::ThemeColors::withOpacity(foreground(), design::kPressedLayer);
        } else if (underMouse()) {
            ink = design::ThemeColors::withOpacity(foreground(), design::kHoverLayer);
        }
        if (ink.isValid()) {
            kit::paintBox(painter, box, *options_.corners, rightToLeft, ink, QColor(), 0);
        }
    }
    if (options_.loading || options_.labelView) {
        return;
    }
    const QMargins m = layout()->contentsMargins();
    const QRect area = rect().marginsRemoved(m);
    painter.setPen(foreground());
    painter.setFont(font());
    // Drawn without the mnemonic flag, so an ampersand in the label appears as itself.
    painter.drawText(area, Qt::AlignCenter, fontMetrics().elidedText(shownLabel(), Qt::ElideRight, area.width()));
}

void VelmorRoundedButton::keyPressEvent(QKeyEvent *event) {
    if (!kit::activateByKey(*this, event, isEnabled())) {
        QAbstractButton::keyPressEvent(event);
    }
}

// Autofocus is spent on the first show; hiding and showing the button again does not pull focus
// away from another widget.
void VelmorRoundedButton::showEvent(QShowEvent *event) {
    QAbstractButton::showEvent(event);
    if (options_.autofocus && !focusedOnce_) {
        focusedOnce_ = true;
        setFocus(Qt::OtherFocusReason);
    }
}

void VelmorRoundedButton::changeEvent(QEvent *event) {
    // Fill and text colour depend on isEnabled(), so a change of it needs a repaint just as a
    // change of look does.
    if (kit::isLookChange(event) || event->type() == QEvent::EnabledChange) {
        update();
    }
    QAbstractButton::changeEvent(event);
}

} // namespace velmor
