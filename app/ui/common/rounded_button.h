#pragma once

#include "ui/common/kit_style.h"

#include <QAbstractButton>
#include <QColor>
#include <QString>

#include <functional>
#include <optional>

namespace velmor {

class BusyIndicator;
class FocusRingOverlay;

// The brand's rounded action button: at least 300 × 48, a label in the brand face at 28 pixels,
// bold. The primary look is the brand fill with the dark look's text colour in both looks; the
// secondary look has the given background (else the page's) and the look's accent as text. It
// takes keyboard focus; Enter, Space and Select press it; its focus shows in the kit's focus
// style (withTvFocus). Without a press action, or while loading, it is disabled; loading shows a
// spinner in place of the label.
class VelmorRoundedButton : public QAbstractButton {
    Q_OBJECT
public:
    // An outline drawn inside the edge.
    struct BorderSide {
        QColor colour;
        qreal width = 0;
        static BorderSide none() { return {}; }
    };

    struct Options {
        // Shown after HTML character references are decoded; "No text" without it and without a
        // label view.
        std::optional<QString> labelText;
        std::function<void()> onPressed;
        bool loading = false;
        // None: 2 pixels in the dark look's primary text colour.
        std::optional<BorderSide> border;
        // Shown as the label instead of the label text (taken over by the button).
        QWidget *labelView = nullptr;
        bool secondary = false;
        // The secondary look's background.
        std::optional<QColor> backgroundColour;
        bool autofocus = false;
        // None: 24 on every corner.
        std::optional<kit::Corners> corners;
    };

    explicit VelmorRoundedButton(Options options, QWidget *parent = nullptr);

    void setLoading(bool loading);
    bool isLoading() const { return options_.loading; }
    void setOnPressed(std::function<void()> onPressed);
    // Replaces the label text (decoded like the first).
    void setLabelText(const QString &labelText);
    // The label as shown (decoded), or "No text".
    QString shownLabel() const;
    BusyIndicator *spinner() const { return spinner_; }
    bool focusStyleShown() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The kit's focus style on any button: see withTvFocus (focus_ring.h).
    static FocusRingOverlay *withTvFocus(QAbstractButton &button, kit::Corners corners, bool fill = true);

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refreshState();
    void refreshAccessibleName();
    QColor background() const;
    QColor foreground() const;

    Options options_;
    QString decoded_;
    BusyIndicator *spinner_;
    FocusRingOverlay *focusStyle_;
    bool focusedOnce_ = false;
};

} // namespace velmor
