/*
 * Shows a heading over a strip of server cards that scrolls sideways when the cards do not fit.
 * setRows is the way in: it remakes the cards only when the row list differs, then fills their
 * texts and places them. Placement depends on the section's width and the tallest card hint, so it
 * is worked out again on resizes and on look or language changes. Cards and rows are made together
 * and share one index, so cards_[i] shows rows_[i].
 */
#include "ui/servers/quick_connect_section.h"

#include "design/icons.h"
#include "design/metrics.h"
#include "design/typography.h"
#include "l10n/app_localizations.h"
#include "ui/common/color_roles.h"
#include "ui/common/kit_style.h"
#include "ui/common/server_card.h"
#include "ui/object_names.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace velmor {

// The strip starts empty; setRows adds the cards. The callback must be callable, since a card's
// tap runs it without a check.
QuickConnectSection::QuickConnectSection(std::function<void(const VpnServerPtr &)> chosen, QWidget *parent)
    : QWidget(parent),
      chosen_(std::move(chosen)) {
    setObjectName(QString::fromLatin1(object_names::kServersQuickConnect));
    icon_ = new QLabel(this);
    icon_->setFixedSize(design::IconSize::medium, design::IconSize::medium);
    title_ = kit::plainLabel(this, kit::brandFont(int(design::TypeSize::body), design::FontWeight::semibold),
                             object_names::kServersQuickConnectTitle);
    auto *heading = new QHBoxLayout;
    heading->setContentsMargins(0, 0, 0, 0);
    heading->setSpacing(design::Spacing::s);
    heading->addWidget(icon_);
    heading->addWidget(title_, 1);

    strip_ = new QScrollArea(this);
    strip_->setObjectName(QString::fromLatin1(object_names::kServersQuickConnectStrip));
    strip_->setFrameShape(QFrame::NoFrame);
    // Tab goes to the cards, never to the strip (which scrolls a focused card into view).
    strip_->setFocusPolicy(Qt::NoFocus);
    strip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The content keeps the size that placeCards gives it. A resizable widget would be fitted to
    // the viewport, and wide content would have nothing to scroll.
    strip_->setWidgetResizable(false);
    strip_->viewport()->setAutoFillBackground(false);
    stripContent_ = new QWidget;
    stripContent_->setAutoFillBackground(false);
    // The scroll area takes ownership of the content widget, and through it of the cards.
    strip_->setWidget(stripContent_);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(design::Spacing::m);
    column->addLayout(heading);
    column->addWidget(strip_);
    // A focused card that the strip scrolls sideways comes into view.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
        if (now && now->parentWidget() == stripContent_) {
            strip_->ensureWidgetVisible(now, design::Spacing::s, 0);
        }
    });
    applyTexts();
}

QuickConnectSection::~QuickConnectSection() {
    // Children go after this part of the object has; their focus changes must not reach it.
    disconnect(qApp, nullptr, this, nullptr);
}

void QuickConnectSection::setRows(const QList<VpnServerPtr> &rows, const ServerSelectionView &engine) {
    if (rows == rows_ && engine == engine_) {
        return;
    }
    // A change of engine alone keeps the card widgets, so keyboard focus and the scroll position
    // survive it.
    if (rows != rows_) {
        qDeleteAll(cards_);
        cards_.clear();
        rows_ = rows;
        QWidget *previous = nullptr;
        for (const VpnServerPtr &row : rows_) {
            auto *card = new QuickConnectCard(
                {}, [this, row] { chosen_(row); }, stripContent_);
            // A child added to a parent that is already on screen stays hidden until it is shown.
            card->show();
            if (previous) {
                setTabOrder(previous, card);
            }
            previous = card;
            cards_.push_back(card);
        }
    }
    engine_ = engine;
    // Texts go in before placement, because the strip's height comes from the size hints of the
    // filled cards.
    fillCards();
    placeCards();
}

void QuickConnectSection::fillCards() {
    for (int i = 0; i < int(rows_.size()); ++i) {
        const VpnServer &row = *rows_[i];
        const QuickConnectText text = quickConnectText(row);
        cards_[i]->setContent({.title = text.title,
                               .latencyText = text.latency,
                               .rowId = row.id,
                               .iconUrl = row.iconUrl,
                               .countryCode = row.countryCode,
                               .connected = serverRowFlags(engine_, row.id).connected});
    }
}

void QuickConnectSection::placeCards() {
    const int count = int(cards_.size());
    layout_ = quickConnectLayout(count, width());
    int cardHeight = 0;
    for (QuickConnectCard *card : cards_) {
        cardHeight = std::max(cardHeight, card->sizeHint().height());
    }
    const int gap = servers_tab::kQuickConnectGap;
    // Cards that do not fit keep their own width. With three 200-pixel cards and a gap of 12, the
    // content would be 3 * 200 + 2 * 12 = 624 wide. The max keeps the gap total at zero when there
    // are no cards.
    const int contentWidth =
        layout_.fitsInRow ? width() : count * int(layout_.cardWidth) + std::max(0, count - 1) * gap;
    stripContent_->resize(contentWidth, cardHeight);
    // Cards are placed by hand, so right-to-left order must be mirrored here: in 624 pixels, a
    // 200-pixel first card goes to x = 424.
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    for (int i = 0; i < count; ++i) {
        // Equal shares of the row; the last card takes what rounding left over.
        const int x = int(i * (layout_.cardWidth + gap));
        // For a width of 610, a gap of 10 and a card width of 196.67, the cards start at 0, 206
        // and 413. The first two are 196 wide and the last is 610 - 413 = 197.
        const int w = layout_.fitsInRow && i == count - 1 ? contentWidth - x : int(layout_.cardWidth);
        cards_[i]->setGeometry(rtl ? contentWidth - x - w : x, 0, w, cardHeight);
    }
    // Room for the scroll bar is added only when the cards overflow; without it the bar would take
    // its height from the cards.
    const int bar = layout_.fitsInRow ? 0 : strip_->horizontalScrollBar()->sizeHint().height();
    strip_->setFixedHeight(cardHeight + bar);
}

void QuickConnectSection::applyTexts() {
    title_->setText(AppLocalizations::of()->serversQuickConnectTitle());
    kit::setTextColour(*title_, kit::colors().textPrimary);
    icon_->setPixmap(
        design::iconPixmap(design::Icon::flashOn, design::IconSize::medium, colorFor(ColorRole::teal, kit::colors())));
}

void QuickConnectSection::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    placeCards();
}

void QuickConnectSection::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    if (kit::isLookChange(event) || kit::isLanguageChange(event)) {
        applyTexts();
        // The same cards with new texts: Qt is still handing the change to them.
        if (kit::isLanguageChange(event)) {
            fillCards();
        }
        // A new look or language can change the cards' size hints, so heights and positions are
        // worked out again.
        placeCards();
    }
}

} // namespace velmor
