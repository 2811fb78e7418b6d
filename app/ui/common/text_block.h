#pragma once

#include <QLabel>

#include <optional>

namespace velmor {

// A label that shows its text as plain text, never as markup. It lays its text out itself, so
// that a start-aligned text sits at the start of the widget's own direction whatever the text's
// direction (a left-to-right value in a right-to-left page stays on the right), with an optional
// line height: a multiple of the font's size from one line's top to the next (1.4 spaces lines
// of a 14-pixel font 19.6 pixels apart); without one, the font's own line spacing. Line breaks
// in the text break lines. A text on one line may end in an ellipsis where it does not fit.
class TextBlock : public QLabel {
    Q_OBJECT
public:
    explicit TextBlock(QWidget *parent = nullptr);

    void setLineHeight(std::optional<qreal> factor);
    std::optional<qreal> lineHeight() const { return lineHeight_; }
    // One line, cut with an ellipsis at the end where it does not fit (Qt::ElideNone: not cut).
    void setElideMode(Qt::TextElideMode mode);
    // The text as drawn now, with its ellipsis when cut.
    QString shownText() const;
    // The height of the text laid out `width` pixels wide.
    int textHeightForWidth(int width) const;

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal linePitch() const;

    std::optional<qreal> lineHeight_;
    Qt::TextElideMode elide_ = Qt::ElideNone;
};

} // namespace velmor
