#pragma once

#include "navigation/overlay_host.h"
#include "runtime/completer.h"

#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace velmor {

// A short notice floating at the bottom of the window: its text and, when given, one action.
// It takes no focus and goes by itself after its time; pressing the action closes it first and
// then runs the action.
class Toast : public QWidget {
    Q_OBJECT
public:
    explicit Toast(QString message, QString actionLabel = {}, std::function<void()> action = {},
                   QWidget *parent = nullptr);

    QString message() const;
    // Null without an action.
    QPushButton *actionButton() const { return action_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyLook();

    QLabel *message_;
    QPushButton *action_ = nullptr;
    std::function<void()> run_;
};

// Shows `message` as a Toast over the window of `context` for `duration` (the toolkit's default
// when not given). The future completes when it is gone.
runtime::Future<QVariant> showToast(QWidget *context, const QString &message,
                                    runtime::Duration duration = OverlayOptions{}.duration, QString actionLabel = {},
                                    std::function<void()> action = {});

} // namespace velmor
