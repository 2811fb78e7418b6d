#pragma once

#include "design/typography.h"
#include "ui/common/text_block.h"

#include <QColor>
#include <QString>

#include <optional>

namespace velmor {

// How a Texts is drawn.
struct TextsStyle {
    std::optional<QColor> colour;
    int fontSize = int(design::TypeSize::body);
    bool centred = false;
    design::FontWeight weight = design::FontWeight::regular;
    std::optional<qreal> lineHeight;
    qreal letterSpacing = design::kBrandLetterSpacing;
};

// The kit's text: the brand face, 14 pixels and the brand's letter spacing unless told
// otherwise, start-aligned or centred, wrapping. The text is shown after HTML character
// references are decoded, as plain text; a missing text shows as empty. Without a colour it
// takes the look's primary text colour and follows the look.
class Texts : public TextBlock {
    Q_OBJECT
public:
    using Style = TextsStyle;

    explicit Texts(std::optional<QString> text, Style style = {}, QWidget *parent = nullptr);

    // Replaces the text (decoded like the first).
    void setSource(const std::optional<QString> &text);

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyLook();

    Style style_;
};

} // namespace velmor
