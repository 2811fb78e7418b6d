/*
 * Sets up a text block in the brand font from a style, decodes HTML character references in
 * whatever text it is given, and picks the colour again when a change event calls for it.
 */
#include "ui/common/texts.h"

#include "ui/common/html_entities.h"
#include "ui/common/kit_style.h"

#include <QEvent>

namespace velmor {

Texts::Texts(std::optional<QString> text, Style style, QWidget *parent) : TextBlock(parent), style_(style) {
    setFont(kit::brandFont(style_.fontSize, style_.weight, style_.letterSpacing));
    setAlignment(style_.centred ? Qt::AlignHCenter | Qt::AlignTop : Qt::AlignLeading | Qt::AlignTop);
    setWordWrap(true);
    setLineHeight(style_.lineHeight);
    setSource(text);
    applyLook();
}

void Texts::setSource(const std::optional<QString> &text) {
    setText(text ? decodeHtmlEntities(*text) : QString());
}

void Texts::changeEvent(QEvent *event) {
    kit::followChange(event, [this] { applyLook(); });
    TextBlock::changeEvent(event);
}

void Texts::applyLook() {
    // Looked up on each call, so a style without a colour takes the current look's.
    kit::setTextColour(*this, style_.colour.value_or(kit::colors().textPrimary));
}

} // namespace velmor
