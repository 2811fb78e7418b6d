#pragma once

#include "runtime/completer.h"

#include <QString>
#include <QVariant>
#include <QWidget>

class QLabel;
class QPushButton;

namespace velmor {

// A modal message over the window: a title, the message as plain text and one OK button that
// has keyboard focus when it opens; Enter, the button, Escape and a press beside it close it.
class AlertDialog : public QWidget {
    Q_OBJECT
public:
    AlertDialog(QString title, QString message, QWidget *parent = nullptr);

    QPushButton *okButton() const { return ok_; }
    QString message() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyLook();
    void retranslate();
    void dismiss();

    QLabel *title_;
    QLabel *message_;
    QPushButton *ok_;
};

// The one way an error reaches the user outside a screen's own banner: `message` (a message
// token or plain text) is localized in the language in scope and shown in an AlertDialog titled
// with the product's name over the window of `context`. Returns at once; the future completes
// when the alert closes. An empty message still opens it (callers skip empty messages).
runtime::Future<QVariant> showPlatformAwareError(QWidget *context, const QString &message);

} // namespace velmor
