/*
 * Builds a prompt card under a live connection status and keeps its colours in step with the
 * theme. The constructor lays everything out once but leaves the card's texts empty, so the owner
 * must call setTexts() before showing the page and again when the language changes. Icon and text
 * colours are set in applyLook(), while the card's box is painted from an event filter, which
 * reads the colours at each paint.
 */
#include "ui/dashboard/dashboard_prompts.h"

#include "design/metrics.h"
#include "ui/common/connection_cards.h"
#include "ui/common/kit_style.h"
#include "ui/common/placeholders.h"
#include "ui/common/text_block.h"
#include "ui/object_names.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace velmor {

using design::Spacing;

DashboardPromptPage::DashboardPromptPage(Content content, std::shared_ptr<runtime::StateHolder<VpnUiState>> vpn,
                                         LiveStatusIndicator::TransportReader transport, std::function<void()> action,
                                         QWidget *parent)
    : QWidget(parent),
      content_(content) {
    auto *page = new QWidget;
    page->setAutoFillBackground(false);
    // Without a state holder the indicator is made with just its parent. The null test comes
    // before the move, so vpn is still intact when it is checked.
    auto *status =
        vpn ? new LiveStatusIndicator(std::move(vpn), std::move(transport), page) : new LiveStatusIndicator(page);
    card_ = new QWidget(page);
    card_->setObjectName(QString::fromLatin1(content.cardName));
    icon_ = new QLabel(card_);
    icon_->setFixedSize(design::IconSize::hero, design::IconSize::hero);
    title_ = new TextBlock(card_);
    title_->setFont(kit::brandFont(int(design::TypeSize::title), design::FontWeight::bold));
    title_->setWordWrap(true);
    title_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    text_ = new TextBlock(card_);
    text_->setFont(kit::brandFont(int(design::TypeSize::body)));
    text_->setWordWrap(true);
    text_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // The cap comes from the metrics of the font set above, so it must stay after setFont(). With
    // textLines 3 and a line spacing of 20 pixels the text gets at most 60 pixels; with 0 it may
    // grow freely.
    if (content.textLines > 0) {
        text_->setMaximumHeight(content.textLines * text_->fontMetrics().lineSpacing());
    }
    action_ = new DashboardCardAction(QString(), content.actionIcon, std::move(action), card_);
    action_->setObjectName(QString::fromLatin1(content.actionName));
    auto *cardColumn = new QVBoxLayout(card_);
    cardColumn->setContentsMargins(Spacing::xxl, Spacing::xxl, Spacing::xxl, Spacing::xxl);
    cardColumn->setSpacing(Spacing::m);
    cardColumn->addWidget(icon_, 0, Qt::AlignHCenter);
    cardColumn->addWidget(title_);
    cardColumn->addWidget(text_);
    cardColumn->addSpacing(Spacing::xs);
    cardColumn->addWidget(action_);

    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(Spacing::xxl, Spacing::xxxl, Spacing::xxl, Spacing::xxxl);
    column->setSpacing(0);
    column->addWidget(status, 0, Qt::AlignHCenter);
    column->addSpacing(Spacing::xxxl);
    column->addWidget(card_);
    if (content.badge) {
        auto *badge = new ProtocolBadge(page);
        badge->setObjectName(QString::fromLatin1(object_names::kDashboardProtocolBadge));
        column->addSpacing(Spacing::l);
        column->addWidget(badge, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
    page->setMaximumWidth(design::Breakpoint::sheet);

    kit::fillWithCentredPage(*this, page);
    // The card is a plain QWidget, so its background is drawn by watching its paint events instead
    // of subclassing it.
    card_->installEventFilter(this);
    applyLook();
}

void DashboardPromptPage::setTexts(const QString &title, const QString &text, const QString &actionLabel) {
    title_->setText(title);
    title_->setAccessibleName(title);
    text_->setText(text);
    text_->setAccessibleName(text);
    action_->setLabel(actionLabel);
}

QString DashboardPromptPage::titleText() const {
    return title_->text();
}

QString DashboardPromptPage::bodyText() const {
    return text_->text();
}

// Paints the rounded box when the card is about to paint, then lets the event go on. The card's
// children paint after it, so the icon, texts and button end up on top.
bool DashboardPromptPage::eventFilter(QObject *watched, QEvent *event) {
    if (watched == card_ && event->type() == QEvent::Paint) {
        QPainter painter(card_);
        painter.setRenderHint(QPainter::Antialiasing);
        const auto &c = kit::colors();
        kit::paintBox(painter, QRectF(card_->rect()), design::Radius::largeCard, c.surface, c.border,
                      design::Stroke::hairline);
    }
    return QWidget::eventFilter(watched, event);
}

void DashboardPromptPage::changeEvent(QEvent *event) {
    if (kit::isLookChange(event)) {
        applyLook();
    }
    QWidget::changeEvent(event);
}

// Runs at the end of construction and on every look change. The pixmap and text colours are fixed
// values that must be set anew, while the box needs just the repaint requested last.
void DashboardPromptPage::applyLook() {
    const auto &c = kit::colors();
    icon_->setPixmap(
        design::iconPixmap(content_.icon, design::IconSize::hero, content_.iconIsError ? c.error : c.primary));
    kit::setTextColour(*title_, c.textPrimary);
    kit::setTextColour(*text_, c.textSecondary);
    card_->update();
}

} // namespace velmor
