/*
 * Parses marked-up text into a wrapped paragraph and a row of underlined link buttons below it.
 * The constructor does this once and fills three lists in step, so one index names the same link
 * among the buttons, labels and URLs. Colours are left to applyLook, which runs at the end of
 * construction and again through changeEvent when the look changes.
 */
#include "ui/common/linked_text.h"

#include "design/metrics.h"
#include "ui/common/flow_layout.h"
#include "ui/common/focus_ring.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/common/link_markup.h"
#include "ui/common/open_link_alert.h"

#include <QEvent>
#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>

namespace velmor {

namespace {

// Keeps one horizontal flag and drops vertical ones. Centre is tested first and so wins over a
// side: AlignRight with AlignVCenter gives AlignTrailing, and no horizontal flag gives
// AlignLeading.
Qt::Alignment horizontal(Qt::Alignment alignment) {
    if (alignment & Qt::AlignHCenter) {
        return Qt::AlignHCenter;
    }
    if (alignment & (Qt::AlignTrailing | Qt::AlignRight)) {
        return Qt::AlignTrailing;
    }
    return Qt::AlignLeading;
}

} // namespace

LinkedText::LinkedText(const QString &markup, const QHash<QString, QString> &links, Style style, QWidget *parent)
    : QWidget(parent),
      style_(std::move(style)) {
    // Parsed before any child is created, so markup that throws leaves nothing half built.
    const LinkedTextContent content = linkedTextContent(markup, links);
    const Qt::Alignment along = horizontal(style_.alignment);

    text_ = new TextBlock(this);
    text_->setFont(style_.font);
    text_->setWordWrap(true);
    text_->setLineHeight(style_.lineHeight);
    text_->setAlignment(along | Qt::AlignTop);
    text_->setText(content.text);

    auto *rowHost = new QWidget(this);
    row_ = new FlowLayout(design::Spacing::l, 0, rowHost);
    row_->setRowAlignment(along);
    QFont linkFont = style_.font;
    linkFont.setWeight(QFont::Weight(int(design::FontWeight::semibold)));
    linkFont.setUnderline(true);
    for (const LinkTarget &link : content.links) {
        auto *label = new QLabel;
        // Stops QLabel from reading a link's label as rich text.
        label->setTextFormat(Qt::PlainText);
        label->setFont(linkFont);
        label->setAlignment(Qt::AlignCenter);
        label->setText(link.label);
        label->setMinimumSize(design::ControlSize::button, design::ControlSize::button);
        const QString url = link.url;
        auto *button = new TvFocusInkWell(design::Radius::link, {}, label, rowHost);
        // The URL is captured by value because the parsed content is gone once the constructor
        // returns.
        button->setOnTap([button, url] { startOpeningLink(button, QUrl(url)); });
        button->setObjectName(QStringLiteral("linkedTextLink"));
        button->setAccessibleName(link.label);
        button->setAccessibleDescription(url);
        makeAccessibleLeaf(*button, QAccessible::Link);
        row_->addWidget(button);
        buttons_.append(button);
        labels_.append(label);
        urls_.append(url);
    }
    // A hidden row takes no height in the column, so text without links ends at its last line.
    rowHost->setVisible(!buttons_.isEmpty());

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(text_);
    column->addWidget(rowHost);
    applyLook();
}

QString LinkedText::plainText() const {
    return text_->text();
}

void LinkedText::changeEvent(QEvent *event) {
    kit::followChange(event, [this] { applyLook(); });
    QWidget::changeEvent(event);
}

void LinkedText::applyLook() {
    const auto &c = kit::colors();
    // A colour given in the style wins over the look, so only unset colours change with it.
    kit::setTextColour(*text_, style_.colour.value_or(c.textPrimary));
    for (QLabel *label : labels_) {
        kit::setTextColour(*label, style_.linkColour.value_or(c.accent));
    }
}

} // namespace velmor
