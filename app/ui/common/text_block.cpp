/*
 * Measures and paints a label's text with one shared layout routine, so that the size hints, the
 * height for a width and the painted lines agree. Each of them builds a fresh layout from the
 * current text, font and alignment, so nothing is cached and nothing can go stale. Elided text is
 * the exception when painting: it is cut to the current width and drawn by the painter directly.
 */
#include "ui/common/text_block.h"

#include <QPainter>
#include <QStyle>
#include <QTextLayout>

#include <cmath>

namespace velmor {

namespace {

// A width no text reaches, for measuring a text on one line.
constexpr qreal kUnbounded = 1e6;

// Lays `text` out `width` wide with `pitch` between line tops, aligned within `width` as
// `alignment` says for a widget of `direction`; returns the height and, through `natural`, the
// widest line.
qreal layOut(QTextLayout &layout, const QString &text, const QFont &font, Qt::Alignment alignment, bool wrap,
             qreal width, qreal pitch, Qt::LayoutDirection direction, qreal *natural = nullptr) {
    QString shown = text;
    // QTextLayout breaks a line at the Unicode line separator, not at a newline character.
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    layout.setText(shown);
    layout.setFont(font);
    // Turns leading and trailing into a fixed left or right from the widget's direction, so the
    // text's own direction no longer decides the side.
    QTextOption option(QStyle::visualAlignment(direction, alignment & Qt::AlignHorizontal_Mask));
    option.setWrapMode(wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    qreal widest = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width must be set first: the line's height and natural width are known only after it
        // has been filled.
        line.setLineWidth(width);
        // Each line sits in the middle of its pitch.
        line.setPosition(QPointF(0, y + (pitch - line.height()) / 2));
        widest = std::max(widest, line.naturalTextWidth());
        y += pitch;
    }
    layout.endLayout();
    if (natural) {
        *natural = widest;
    }
    // The height is the number of lines times the pitch, so three lines at 19.6 give 58.8,
    // whatever the glyphs measure.
    return y;
}

} // namespace

TextBlock::TextBlock(QWidget *parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
}

void TextBlock::setLineHeight(std::optional<qreal> factor) {
    lineHeight_ = factor;
    updateGeometry();
    update();
}

// Cutting needs a single line, so wrapping goes off. Going back to Qt::ElideNone does not turn it
// on again.
void TextBlock::setElideMode(Qt::TextElideMode mode) {
    elide_ = mode;
    if (mode != Qt::ElideNone) {
        setWordWrap(false);
    }
    updateGeometry();
    update();
}

QString TextBlock::shownText() const {
    if (elide_ == Qt::ElideNone) {
        return text();
    }
    return fontMetrics().elidedText(text(), elide_, contentsRect().width());
}

qreal TextBlock::linePitch() const {
    if (!lineHeight_) {
        return QFontMetricsF(font()).lineSpacing();
    }
    const QFont f = font();
    // A font set in points reports no pixel size, so it is converted at 72 points to the inch:
    // 10.5 points at 96 dpi are 14 pixels, and a factor of 1.4 then gives a pitch of 19.6.
    const qreal size = f.pixelSize() > 0 ? f.pixelSize() : f.pointSizeF() * logicalDpiY() / 72.0;
    return *lineHeight_ * size;
}

int TextBlock::textHeightForWidth(int width) const {
    QTextLayout layout;
    return int(
        std::ceil(layOut(layout, text(), font(), alignment(), wordWrap(), width, linePitch(), layoutDirection())));
}

bool TextBlock::hasHeightForWidth() const {
    return wordWrap();
}

// The side margins come off before wrapping, and the top and bottom ones are added to the result.
int TextBlock::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    return textHeightForWidth(width - m.left() - m.right()) + m.top() + m.bottom();
}

QSize TextBlock::sizeHint() const {
    QTextLayout layout;
    qreal natural = 0;
    // Measured without wrapping, so the width is that of the longest line between the text's own
    // line breaks.
    const qreal height =
        layOut(layout, text(), font(), alignment(), false, kUnbounded, linePitch(), layoutDirection(), &natural);
    const QMargins m = contentsMargins();
    return {int(std::ceil(natural)) + m.left() + m.right(),
            int(std::ceil(std::max(height, linePitch()))) + m.top() + m.bottom()};
}

QSize TextBlock::minimumSizeHint() const {
    const QMargins m = contentsMargins();
    if (elide_ != Qt::ElideNone) {
        // An elided text may shrink until only the ellipsis is left.
        return {fontMetrics().horizontalAdvance(QChar(0x2026)) + m.left() + m.right(), sizeHint().height()};
    }
    if (!wordWrap()) {
        return sizeHint();
    }
    // A wrapping text asks for no width of its own and for one line's height; heightForWidth gives
    // the real height.
    return {m.left() + m.right(), int(std::ceil(linePitch())) + m.top() + m.bottom()};
}

void TextBlock::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    const QRect area = contentsRect();
    if (elide_ != Qt::ElideNone) {
        painter.setFont(font());
        const Qt::Alignment aligned = QStyle::visualAlignment(layoutDirection(), alignment());
        painter.drawText(area, int(aligned), shownText());
        return;
    }
    QTextLayout layout;
    const qreal height =
        layOut(layout, text(), font(), alignment(), wordWrap(), area.width(), linePitch(), layoutDirection());
    qreal top = area.top();
    if (alignment() & Qt::AlignVCenter) {
        // In an area 40 high, a text of 19.6 starts 10.2 down. A text taller than the area sticks
        // out equally above and below.
        top += (area.height() - height) / 2;
    } else if (alignment() & Qt::AlignBottom) {
        top += area.height() - height;
    }
    layout.draw(&painter, QPointF(area.left(), top));
}

} // namespace velmor
