#pragma once

#include <QColor>
#include <QProgressBar>

class QVariantAnimation;

namespace velmor {

// The kit's circular busy indicator: an arc turning in a circle of `diameter` logical pixels,
// drawn `stroke` wide. It turns while it is shown and motion is on; with motion off it stands
// still. An indeterminate progress bar to assistive technology. Inside a button it stands for the
// button's label: while it is shown the button is busy (design::setButtonBusy) and keeps its own
// colours.
class BusyIndicator : public QProgressBar {
    Q_OBJECT
public:
    // In the look's accent.
    BusyIndicator(int diameter, int stroke, QWidget *parent = nullptr);
    BusyIndicator(int diameter, int stroke, QColor colour, QWidget *parent = nullptr);

    // Invalid: the look's accent.
    void setColour(QColor colour);
    void setVisible(bool visible) override;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // Whether the arc is turning now.
    bool isTurning() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int diameter_;
    int stroke_;
    QColor colour_; // invalid: the look's accent
    qreal angle_ = 0;
    QVariantAnimation *turn_ = nullptr;
};

} // namespace velmor
