#pragma once

#include "design/icons.h"
#include "runtime/completer.h"

#include <QString>
#include <QVariant>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace velmor {

class TextBlock;

// A rounded notice box: an icon, a message and, at its end, text buttons and a close button.
// The accent tone tints it with the look's accent (notices, updates), the error tone with the
// error colour (failures, refusals). Screens place it in their layout, or over the top of the
// window with showBanner().
class NoticeBanner : public QWidget {
    Q_OBJECT
public:
    enum class Tone { accent, error };

    NoticeBanner(Tone tone, design::Icon icon, QString message, QWidget *parent = nullptr);

    void setMessage(const QString &message);
    QString message() const;
    // Adds a text button at the end, named `objectName`; the caller sets its label (with the
    // same accessible name) and connects it.
    QPushButton *addAction(const QString &objectName);
    // Adds the close button (a 44-pixel target with the catalogue's "Close" tooltip). Over the
    // window it closes the banner; a screen that placed the banner connects it itself.
    QPushButton *addCloseButton(const QString &objectName);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QColor toneColour() const;
    void applyLook();
    void retranslate();

    Tone tone_;
    design::Icon icon_;
    QLabel *iconLabel_;
    TextBlock *message_;
    QHBoxLayout *row_;
    QPushButton *close_ = nullptr;
};

// Shows `banner` across the top of the window of `context` until it is closed (its close
// button, when it has one, closes it); the future completes then.
runtime::Future<QVariant> showBanner(QWidget *context, NoticeBanner *banner);

} // namespace velmor
