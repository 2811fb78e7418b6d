#pragma once

#include <QLabel>

#include <optional>

namespace velmor {

// A label that shows its text as plain text, never as markup, with an optional line height: a
// multiple of the font's size from one line's top to the next (1.4 spaces lines of a 14-pixel
// font 19.6 pixels apart). Without one it lays out like any label. Line breaks in the text
// break lines.
class TextBlock : public QLabel {
    Q_OBJECT
public:
    explicit TextBlock(QWidget *parent = nullptr);

    void setLineHeight(std::optional<qreal> factor);
    std::optional<qreal> lineHeight() const { return lineHeight_; }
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
};

} // namespace velmor
