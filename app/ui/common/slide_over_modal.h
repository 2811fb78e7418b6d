#pragma once

#include "design/icons.h"
#include "runtime/completer.h"

#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

class QLabel;
class QPushButton;
class QScrollArea;
class QVariantAnimation;

namespace velmor {

// The one way a secondary panel with a title opens: along the end edge of the window (the right,
// or the left in right-to-left text), as tall as the window and at most 768 pixels wide, over a
// blurred, dimmed copy of the window. A header with the icon, the title and a close button stays
// at the top; the caller's body scrolls under it. The close button, a press beside the panel and
// Escape close it with no value.
class SlideOverModal : public QWidget {
    Q_OBJECT
public:
    SlideOverModal(QString title, design::Icon icon, QWidget *body, QWidget *parent = nullptr);

    // Opens a panel over the window of `context`; the future gives the value closeWith() was
    // given, or an empty one when the panel was closed otherwise.
    static runtime::Future<QVariant> show(QWidget *context, const QString &title, design::Icon icon, QWidget *body);
    // The panel `widget` is in, or null.
    static SlideOverModal *of(QWidget *widget);

    // Closes the panel with `result`.
    void closeWith(QVariant result = {});

    QWidget *body() const { return body_; }
    QScrollArea *scrollArea() const { return scroll_; }
    QWidget *header() const { return header_; }
    QPushButton *closeButton() const { return close_; }
    QString title() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyLook();
    void retranslate();
    void slideIn();

    design::Icon icon_;
    QWidget *header_;
    QLabel *iconLabel_;
    QLabel *title_;
    QPushButton *close_;
    QWidget *divider_;
    QScrollArea *scroll_;
    QWidget *body_;
    QPointer<QWidget> backdrop_;
    QVariantAnimation *entrance_ = nullptr;
    bool entered_ = false;
};

} // namespace velmor
