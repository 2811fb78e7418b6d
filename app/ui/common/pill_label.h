#pragma once

#include <QColor>
#include <QLabel>

namespace velmor {

// A short plain text in a fully rounded box: badges, status pills, the ping badge. It draws its
// fill and border itself; its text is never markup.
class PillLabel : public QLabel {
    Q_OBJECT
public:
    explicit PillLabel(QWidget *parent = nullptr);

    // The text colour, the fill (invalid: none) and the border (invalid or 0 wide: none).
    void setColours(const QColor &text, const QColor &fill, const QColor &border = {}, qreal borderWidth = 0);
    // Room between the text and the edge.
    void setPadding(int horizontal, int vertical);
    // The pill is at least this high (its text stays centred).
    void setMinimumPillHeight(int height);

    const QColor &fill() const { return fill_; }
    const QColor &border() const { return border_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor fill_;
    QColor border_;
    qreal borderWidth_ = 0;
};

} // namespace velmor
