#include "ui/common/typed_text.h"

#include "design/typography.h"
#include "ui/common/kit_style.h"

#include <QLabel>

namespace velmor::kit {

QFont typedFont(int size) {
    QFont font = design::VelmorTypography::mono(size);
    // Qt 6.4 has no per-feature switch; unshaped Latin text maps each character to its own glyph.
    font.setStyleStrategy(QFont::PreferNoShaping);
    return font;
}

QLabel *typedText(QWidget *parent, int size, const QColor &colour, const char *objectName) {
    // A plain QLabel, not the kit's TextBlock: the selection is drawn by QLabel's own painting.
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(typedFont(size));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setCursor(Qt::IBeamCursor);
    if (objectName) {
        label->setObjectName(QString::fromLatin1(objectName));
    }
    setTextColour(*label, colour);
    return label;
}

} // namespace velmor::kit
