/*
 * Holds the drawing and behaviour that the kit's widgets share, as free functions that keep no
 * state. Colours and fonts are taken from the theme at the time of the call, so a widget has to
 * apply them again when the look changes; followChange() routes that event to the widget's own
 * restyling. Rounded boxes, with one radius or four, go through the same outline function. The
 * page helpers build on each other, the centred page being a scroll area with a holder inside.
 */
#include "ui/common/kit_style.h"

#include "design/theme.h"
#include "ui/common/text_block.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

namespace velmor::kit {

const design::ThemeColors &colors() {
    return design::VelmorTheme::current().colors;
}

QFont brandFont(int size, design::FontWeight weight, qreal letterSpacing) {
    QFont font = design::VelmorTypography::font(design::TypeSize(size), weight);
    if (letterSpacing != 0) {
        font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    }
    return font;
}

QLabel *plainLabel(QWidget *parent, const QFont &font, const char *objectName) {
    auto *label = new TextBlock(parent);
    label->setFont(font);
    if (objectName) {
        label->setObjectName(QString::fromLatin1(objectName));
    }
    return label;
}

// Starts from the widget's present palette so its other roles survive. The disabled group is left
// out, so disabled text keeps its own colour.
void setTextColour(QWidget &widget, const QColor &colour) {
    QPalette palette = widget.palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::WindowText, colour);
        palette.setColor(group, QPalette::Text, colour);
        palette.setColor(group, QPalette::ButtonText, colour);
    }
    widget.setPalette(palette);
}

void setButtonTextColour(QAbstractButton &button, const QColor &colour) {
    setTextColour(button, colour);
    // HexArgb keeps the alpha of a translucent colour. The selector matches push buttons; other
    // kinds of button are coloured by the palette alone.
    const QString sheet = QStringLiteral("QPushButton { color: %1; }").arg(colour.name(QColor::HexArgb));
    // Set only when it changes: setting a style sheet restyles the button.
    if (button.styleSheet() != sheet) {
        button.setStyleSheet(sheet);
    }
}

void paintBox(QPainter &painter, const QRectF &rect, qreal radius, const QColor &fill, const QColor &border,
              qreal borderWidth) {
    // With four equal radii the direction makes no difference, so false serves for both.
    paintBox(painter, rect, Corners::all(radius), false, fill, border, borderWidth);
}

// Radii shrink with the inset, so inner and outer curves stay concentric. For a 100 x 40 rect,
// radius 8 and inset 1, the box is 98 x 38 and the radius 7. A radius may be at most half the
// shorter side, here 19, so a huge one gives a pill and opposite arcs never overlap.
QPainterPath boxPath(const QRectF &rect, const Corners &corners, bool rightToLeft, qreal inset) {
    const QRectF box = rect.adjusted(inset, inset, -inset, -inset);
    const qreal most = std::max<qreal>(0, std::min(box.width(), box.height()) / 2);
    const auto fit = [&](qreal radius) { return std::clamp<qreal>(radius - inset, 0, most); };
    // Start and end swap sides here; everything below works with plain left and right.
    const qreal tl = fit(rightToLeft ? corners.topEnd : corners.topStart);
    const qreal tr = fit(rightToLeft ? corners.topStart : corners.topEnd);
    const qreal br = fit(rightToLeft ? corners.bottomStart : corners.bottomEnd);
    const qreal bl = fit(rightToLeft ? corners.bottomEnd : corners.bottomStart);
    QPainterPath path;
    // Runs clockwise from the end of the top left corner. Qt counts angles anticlockwise from
    // three o'clock, hence the sweeps of -90. A radius of 0 leaves a square corner.
    path.moveTo(box.left() + tl, box.top());
    path.lineTo(box.right() - tr, box.top());
    path.arcTo(QRectF(box.right() - 2 * tr, box.top(), 2 * tr, 2 * tr), 90, -90);
    path.lineTo(box.right(), box.bottom() - br);
    path.arcTo(QRectF(box.right() - 2 * br, box.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
    path.lineTo(box.left() + bl, box.bottom());
    path.arcTo(QRectF(box.left(), box.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
    path.lineTo(box.left(), box.top() + tl);
    path.arcTo(QRectF(box.left(), box.top(), 2 * tl, 2 * tl), 180, -90);
    path.closeSubpath();
    return path;
}

void paintBox(QPainter &painter, const QRectF &rect, const Corners &corners, bool rightToLeft, const QColor &fill,
              const QColor &border, qreal borderWidth) {
    const bool bordered = border.isValid() && borderWidth > 0;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(bordered ? QPen(border, borderWidth) : QPen(Qt::NoPen));
    painter.setBrush(fill.isValid() ? QBrush(fill) : QBrush(Qt::NoBrush));
    // A pen draws centred on its path, half its width to either side, so an inset of half the
    // border keeps the outer edge on `rect`.
    painter.drawPath(boxPath(rect, corners, rightToLeft, bordered ? borderWidth / 2 : 0));
    painter.restore();
}

// A widget's own PaletteChange is not counted, so a restyle that sets the widget's palette does
// not set off another one.
bool isLookChange(const QEvent *event) {
    return event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::StyleChange ||
           event->type() == QEvent::LayoutDirectionChange;
}

bool isLanguageChange(const QEvent *event) {
    return event->type() == QEvent::LanguageChange;
}

// Null is accepted, so a caller can retire a widget it may not have made yet.
void retire(QWidget *widget) {
    if (!widget) {
        return;
    }
    widget->hide();
    if (QWidget *parent = widget->parentWidget(); parent && parent->layout()) {
        parent->layout()->removeWidget(widget);
    }
    widget->deleteLater();
}

bool isActivationKey(int key) {
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space || key == Qt::Key_Select;
}

// `retranslate` may be empty and is tested first, as calling an empty std::function throws;
// `restyle` is called untested and must be given.
void followChange(const QEvent *event, const std::function<void()> &restyle, const std::function<void()> &retranslate) {
    if (isLookChange(event)) {
        restyle();
    } else if (retranslate && isLanguageChange(event)) {
        retranslate();
    }
}

bool activateByKey(QAbstractButton &button, QKeyEvent *event, bool canClick) {
    if (!isActivationKey(event->key())) {
        return false;
    }
    // Accepted even when no click follows, so a repeated or refused press does not travel on to
    // the parent widget.
    event->accept();
    if (canClick && !event->isAutoRepeat()) {
        button.click();
    }
    return true;
}

QScrollArea *pageScrollArea(QWidget *parent, const char *objectName) {
    auto *scroll = new QScrollArea(parent);
    if (objectName) {
        scroll->setObjectName(QString::fromLatin1(objectName));
    }
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setFrameShape(QFrame::NoFrame);
    // The page follows the width of the viewport, which matters because there is no sideways
    // scroll bar to reach content cut off.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return scroll;
}

// Ownership runs down the chain: `owner` holds the area, the area takes the holder through
// setWidget(), and the holder's layout makes `page` its child. The holder has its layout and page
// before it is handed to the area.
QScrollArea *fillWithCentredPage(QWidget &owner, QWidget *page, const char *objectName) {
    auto *holder = new QWidget;
    auto *centring = new QHBoxLayout(holder);
    centring->setContentsMargins(0, 0, 0, 0);
    centring->addWidget(page, 0, Qt::AlignHCenter | Qt::AlignTop);
    auto *scroll = pageScrollArea(&owner, objectName);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidget(holder);
    // setWidget() makes it fill its background; it stays see-through.
    holder->setAutoFillBackground(false);
    auto *outer = new QVBoxLayout(&owner);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
    return scroll;
}

} // namespace velmor::kit
