#pragma once

#include <QColor>
#include <QWidget>

#include <optional>

namespace velmor {

// The product's logo in a square of `size` logical pixels, tinted with `colour`; without one,
// the dark look's primary text colour on the dark look and the dark look's accent on the light
// one, following the look. Nothing is drawn when the drawing is missing.
class VelmorLogo : public QWidget {
    Q_OBJECT
public:
    explicit VelmorLogo(int size, std::optional<QColor> colour = std::nullopt, QWidget *parent = nullptr);

    QSize sizeHint() const override { return {size_, size_}; }
    QColor shownColour() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    int size_;
    std::optional<QColor> colour_;
};

} // namespace velmor
