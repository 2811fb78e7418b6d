#pragma once

// What the sign-in screens share: the back button of their top bars, the spaced reading of a
// code, live announcements, and a page whose content scrolls, centred and kept to a width.

#include <QPushButton>
#include <QString>
#include <QWidget>

class QScrollArea;
class QVBoxLayout;

namespace velmor {

// The platform's back button: the back arrow (mirrored right to left) with the "Back" tooltip.
class SignInBackButton : public QPushButton {
    Q_OBJECT
public:
    SignInBackButton(const char *objectName, QWidget *parent = nullptr);

protected:
    void changeEvent(QEvent *event) override;

private:
    void refresh();
};

// "Sign-in code B C D F - G H J K": the code's characters one by one, for a screen reader.
QString spokenSignInCode(const QString &code);

// Tells assistive technology that `widget`'s text changed and should be read out now.
void announceLive(QWidget &widget);

// `content` centred and at most `maxWidth` wide in a scroll view without a frame, with the
// page padding around it; the page's own background shows through.
QScrollArea *centredScrollPage(QWidget *content, int maxWidth, QWidget *parent);

} // namespace velmor
