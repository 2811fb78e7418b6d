#pragma once

// Keyboard focus as the kit draws it, only in keyboard-highlight mode (keyboard_highlight.h):
// the 3-pixel ring of cards, rows and chips, the ink well that carries it, and the stronger
// focus style of the kit's buttons.

#include "ui/common/kit_style.h"

#include <QAbstractButton>
#include <QColor>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace velmor {

// Draws keyboard focus in front of `host` (as its topmost child, filling it, never taking
// input): a border inside the host's edge following `radius`, and optionally a veil over it.
// It shows while it is told the host is focused and the application is in keyboard mode.
class FocusRingOverlay : public QWidget {
    Q_OBJECT
public:
    struct Style {
        int width;
        bool veil = false;   // a white veil over the host
        bool raised = false; // a shadow in the ring colour under the host
    };
    // The ring of cards and rows.
    static Style ring();
    // The focus style of buttons; `fill` adds the veil and the shadow.
    static Style button(bool fill);

    FocusRingOverlay(QWidget *host, qreal radius, Style style);
    FocusRingOverlay(QWidget *host, kit::Corners corners, Style style);

    void setFocused(bool focused);
    // Follows the keyboard focus of `source` itself (the host, or a widget inside it).
    void followFocusOf(QWidget *source);
    void setCorners(kit::Corners corners);

    bool focused() const { return focused_; }
    // Drawn now: focused and in keyboard mode.
    bool ringShown() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();

    QPointer<QWidget> host_;
    QPointer<QWidget> source_;
    kit::Corners corners_;
    Style style_;
    bool focused_ = false;
    bool raisedShown_ = false;
};

// A ring around its child while `focused` is set and the application is in keyboard mode:
// 3 pixels in colorOf(), drawn in front of the child with the given corner radius.
class TvFocusRing : public QWidget {
    Q_OBJECT
public:
    TvFocusRing(bool focused, qreal radius, QWidget *child, QWidget *parent = nullptr);

    void setFocused(bool focused);
    bool ringShown() const;
    QWidget *child() const { return child_; }

    // White in the dark look, the light look's primary text colour in the light one.
    static QColor colorOf(bool dark);
    // The same for the look applied now.
    static QColor colorOf();

private:
    QWidget *child_;
    FocusRingOverlay *overlay_;
};

// A pressable area around its child: it takes keyboard focus, Enter, Space and Select press it,
// hovering and pressing tint it, and its focus shows only as the ring (TvFocusRing's) with the
// same radius. Without a tap action it takes no focus and no input.
class TvFocusInkWell : public QAbstractButton {
    Q_OBJECT
public:
    TvFocusInkWell(qreal radius, std::function<void()> onTap, QWidget *child, QWidget *parent = nullptr);

    void setOnTap(std::function<void()> onTap);
    bool ringShown() const;
    QWidget *child() const { return child_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool hitButton(const QPoint &pos) const override;

private:
    qreal radius_;
    std::function<void()> onTap_;
    QWidget *child_;
    FocusRingOverlay *overlay_;
};

// Gives `button` the kit's focus style: while it has keyboard focus in keyboard mode a 4-pixel
// border inside its edge in TvFocusRing::colorOf(), and with `fill` a white veil at 22 % and a
// raised shadow in the ring colour at 45 %. Unfocused, the button looks as it would without.
// Returns the overlay that draws it (owned by the button).
FocusRingOverlay *withTvFocus(QAbstractButton &button, kit::Corners corners, bool fill = true);

} // namespace velmor
