#pragma once

#include <QFont>

class QColor;
class QLabel;
class QWidget;

namespace velmor::kit {

// The face for text the person may type elsewhere (a command, a code, a path): monospaced, with
// the font's ligatures and contextual forms off, so "--" stays two hyphens as typed.
QFont typedFont(int size);

// Such a text on its own label, plain text in `colour`, wrapping at spaces, that mouse and
// keyboard can select to copy.
QLabel *typedText(QWidget *parent, int size, const QColor &colour, const char *objectName = nullptr);

} // namespace velmor::kit
