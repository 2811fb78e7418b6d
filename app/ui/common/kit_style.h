#pragma once

// What the kit's widgets share in drawing: the look in force, plain-text labels, rounded boxes
// with borders drawn inside, knowing when the look or the language changed, and the keys that
// press a focused control.

#include "design/colors.h"
#include "design/typography.h"

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QRectF>
#include <QString>

#include <functional>

class QAbstractButton;
class QEvent;
class QWidget;
class QKeyEvent;
class QPainter;
class QPainterPath;
class QScrollArea;

namespace velmor::kit {

// The tokens of the look applied now.
const design::ThemeColors &colors();

// A brand font of `size` logical pixels (a size of the type scale or one a caller was given).
QFont brandFont(int size, design::FontWeight weight = design::FontWeight::regular, qreal letterSpacing = 0);

// A label that shows text as it is (never as markup; a TextBlock), named `objectName` when one is
// given.
QLabel *plainLabel(QWidget *parent, const QFont &font, const char *objectName = nullptr);

// Sets the colour of text drawn by `widget` (labels and buttons).
void setTextColour(QWidget &widget, const QColor &colour);
// The same for a push button, whose text colour the application's style sheet sets by its role:
// a style sheet of its own keeps `colour` over the role's. Called again with each change of look
// (it changes the button's style, not that of the caller).
void setButtonTextColour(QAbstractButton &button, const QColor &colour);

// A rounded box whose border lies inside `rect`: filled with `fill` (none when invalid) and
// bordered `borderWidth` wide in `border` (none when invalid or 0).
void paintBox(QPainter &painter, const QRectF &rect, qreal radius, const QColor &fill, const QColor &border,
              qreal borderWidth);

// Corner radii named by the text direction: the start side is the left in left-to-right text.
struct Corners {
    qreal topStart = 0;
    qreal topEnd = 0;
    qreal bottomEnd = 0;
    qreal bottomStart = 0;

    static Corners all(qreal radius) { return {radius, radius, radius, radius}; }
    // Rounded on the start side, square on the end side.
    static Corners startSide(qreal radius) { return {radius, 0, 0, radius}; }
    static Corners bottom(qreal radius) { return {0, 0, radius, radius}; }
    friend bool operator==(const Corners &, const Corners &) = default;
};

// The outline of a box with `corners`, `inset` inside `rect`.
QPainterPath boxPath(const QRectF &rect, const Corners &corners, bool rightToLeft, qreal inset = 0);

// The same box with its own radius per corner.
void paintBox(QPainter &painter, const QRectF &rect, const Corners &corners, bool rightToLeft, const QColor &fill,
              const QColor &border, qreal borderWidth);

// The look was switched (the application's palette and style sheet change with it), or the
// layout's direction, which turns directional icons over. Handlers
// set palettes and fonts, never style sheets, which would send the event again.
bool isLookChange(const QEvent *event);
// The language in scope was switched.
bool isLanguageChange(const QEvent *event);

// Enter, Return, Space and the Select key: the keys that activate a focused control like a tap.
bool isActivationKey(int key);

// Runs `restyle` when the look changed and `retranslate` (when given) when the language did: the
// body of a kit widget's changeEvent before it passes the event on.
void followChange(const QEvent *event, const std::function<void()> &restyle,
                  const std::function<void()> &retranslate = {});

// Takes a widget that is being replaced off the screen and out of its parent's layout now, and
// deletes it once control returns to the event loop. Qt delivers a change of look or direction by
// walking its list of every widget: one deleted while it walks would be reached after it went.
void retire(QWidget *widget);

// Takes an activation key pressed on `button` and clicks it once a press: never on auto-repeat,
// which would fire the action again and again, nor while `canClick` is false. False for any
// other key, which the caller passes on.
bool activateByKey(QAbstractButton &button, QKeyEvent *event, bool canClick = true);

// A frameless area that scrolls a page up and down (sideways never), named `objectName` when one
// is given. The area itself takes no focus: Tab goes straight to the controls of the page, each
// scrolled into view as it gets the focus, and never stops on an unnamed scroll pane.
QScrollArea *pageScrollArea(QWidget *parent, const char *objectName = nullptr);

// Fills `owner`, which has no layout yet, with such an area (named `objectName` when given) in
// which `page` sits centred at the top; the area and the page's holder stay see-through.
QScrollArea *fillWithCentredPage(QWidget &owner, QWidget *page, const char *objectName = nullptr);

} // namespace velmor::kit
