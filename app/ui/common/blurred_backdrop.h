#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

namespace velmor {

// A dimmed, blurred copy of what the window showed when a modal overlay opened, laid under the
// overlay inside the overlay host's scrim. It takes no input: a press on it reaches the scrim,
// which closes the overlay. Blurred by scaling down to one pixel per `blur` pixels and back up
// smoothly: cheap, and near enough to a Gaussian of that radius.
class BlurredBackdrop final : public QWidget {
public:
    // Lays one under `overlay` when it stands on a scrim of the overlay host; null otherwise.
    static BlurredBackdrop *under(QWidget *overlay, int blur);

    int blur() const { return blur_; }
    const QImage &image() const { return blurred_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    BlurredBackdrop(QWidget *scrim, QWidget *surface, int blur);
    void capture();

    QPointer<QWidget> scrim_;
    QPointer<QWidget> surface_;
    int blur_;
    QImage blurred_;
};

} // namespace velmor
