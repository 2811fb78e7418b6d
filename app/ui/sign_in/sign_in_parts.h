#pragma once

// What the sign-in screens share: the back button of their top bars, the spaced reading of a
// code, live announcements, and a page whose content scrolls, centred and kept to a width.

#include <QLabel>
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

// A code on one line in the monospaced face, centred, left to right in every language, its font
// scaled down from `size` (not below `minSize`) until it fits the width. Keeps its height without
// a code, so nothing below it moves.
class SignInCodeLabel : public QLabel {
    Q_OBJECT
public:
    SignInCodeLabel(int size, int minSize, qreal letterSpacing, QWidget *parent = nullptr);
    void setCode(const QString &code);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QFont fontOf(int size) const;
    void fit();
    int size_;
    int minSize_;
    qreal letterSpacing_;
};

class BusyIndicator;
class TextBlock;

// The progress line of a sign-in run: a small spinner before a centred text, the text red for a
// failure; every new text is read out by assistive technology. The text is named `objectName`,
// the spinner the same with "Spinner" added.
class SignInStatusLine : public QWidget {
    Q_OBJECT
public:
    SignInStatusLine(const char *objectName, QWidget *parent = nullptr);
    void setLine(const QString &text, bool spinning, bool failed);
    TextBlock *text() const { return text_; }

private:
    BusyIndicator *spinner_;
    TextBlock *text_;
};

// "Sign-in code B C D F - G H J K": the code's characters one by one, for a screen reader.
QString spokenSignInCode(const QString &code);

// Tells assistive technology that `widget`'s text changed and should be read out now.
void announceLive(QWidget &widget);

// `content` centred and at most `maxWidth` wide in a scroll view without a frame, with the
// page padding around it; the page's own background shows through.
QScrollArea *centredScrollPage(QWidget *content, int maxWidth, QWidget *parent);

} // namespace velmor
