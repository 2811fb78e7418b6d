/*
 * Shows a long list with few widgets: layoutCards finds the rows near the viewport, gives each a
 * card from a pool and moves it to its offset. ensureOffsets adds up the offsets from heights
 * measured on one sample card per shape, and caches them for one width. Model, resize and look
 * changes clear what they make stale and lay out again; scrolling only lays out. live_ maps rows
 * to cards, free_ holds cards without a row, and shown_ remembers what a card displays. Around a
 * model reset, keyboard focus is noted and then given back.
 */
#include "ui/servers/server_list_view.h"

#include "ui/common/kit_style.h"
#include "ui/common/server_card.h"
#include "ui/servers/server_list_model.h"

#include "design/metrics.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>

namespace velmor {

namespace {

// Each step in tops_ includes this gap, the last row's too; heightForWidth takes that last one
// off.
constexpr int kGap = design::Spacing::m;

// Rows of one shape have cards of one height: the name is one line, so only the lines that
// show or hide change it.
int shapeOf(const VpnServer &server, const ServerRowFlags &flags) {
    const bool hasCity = server.city && !server.city->isEmpty();
    // One bit per line or state that can change the height: a selected, connected row with a city
    // and some load gives 1 + 2 + 4 + 16 = 23. sampleOfShape and shapeHeight read the same bits
    // back, so the three must change together.
    return int(hasCity) | int(flags.selected) << 1 | int(flags.connected) << 2 | int(flags.connecting) << 3 |
           int(serverLoadPercent(server.load) > 0) << 4;
}

// Builds a server with the city and load that the bits ask for. The selected, connected and
// connecting bits are not part of a server; shapeHeight passes them to the card.
VpnServerPtr sampleOfShape(int shape) {
    VpnServer server;
    server.country = QStringLiteral("Xy");
    if (shape & 1) {
        server.city = QStringLiteral("Xy");
    }
    server.load = (shape & 16) ? 0.5 : 0;
    server.ping = 10;
    return std::make_shared<const VpnServer>(std::move(server));
}

} // namespace

ServerListView::ServerListView(ServerListModel *model, Actions actions, QWidget *parent)
    : QWidget(parent),
      model_(model),
      actions_(std::move(actions)) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Until setScrollArea is called there is no viewport, so rowsInView returns an empty range and
    // these signals create no cards.
    connect(model_, &QAbstractItemModel::modelAboutToBeReset, this, &ServerListView::onAboutToReset);
    connect(model_, &QAbstractItemModel::modelReset, this, &ServerListView::onReset);
    connect(model_, &QAbstractItemModel::dataChanged, this, &ServerListView::onDataChanged);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) { onFocusChanged(now); });
}

ServerListView::~ServerListView() {
    // Children go after this part of the object has; their focus changes must not reach it.
    disconnect(qApp, nullptr, this, nullptr);
}

void ServerListView::setScrollArea(QScrollArea *area) {
    area_ = area;
    connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { layoutCards(); });
    // The viewport can change height without this list being resized, so its resizes are watched
    // separately.
    area->viewport()->installEventFilter(this);
    layoutCards();
}

ServerCard *ServerListView::cardAt(int index) const {
    const auto it = live_.find(index);
    return it == live_.end() ? nullptr : it->second;
}

int ServerListView::rowOf(const ServerCard *card) const {
    for (const auto &[index, live] : live_) {
        if (live == card) {
            return index;
        }
    }
    return -1;
}

int ServerListView::heightForWidth(int width) const {
    ensureOffsets(width);
    // tops_ has one entry more than there are rows, so back() exists for an empty model too and is
    // 0 there. Three rows of 60 with a gap of 12 make back() 216 and the height 204.
    return tops_.back() > 0 ? tops_.back() - kGap : 0;
}

QSize ServerListView::sizeHint() const {
    return {width(), heightForWidth(width())};
}

QSize ServerListView::minimumSizeHint() const {
    return {0, 0};
}

int ServerListView::shapeHeight(int shape, int width) const {
    // The key holds no width, so these heights are good for one width only; ensureOffsets clears
    // them before it measures for another.
    const auto known = shapeHeights_.constFind(shape);
    if (known != shapeHeights_.constEnd()) {
        return *known;
    }
    // One sample card per shape, made in that shape (a card keeps the size of lines it hid),
    // laid out as a shown card is but never on screen.
    auto &sample = measures_[shape];
    if (!sample) {
        sample = std::make_unique<ServerCard>(sampleOfShape(shape), shape & 2, shape & 4, shape & 8,
                                              QStringLiteral("Xy"), ServerCard::Actions{});
        // The sample has no parent to inherit the direction from.
        sample->setLayoutDirection(layoutDirection());
        sample->setAttribute(Qt::WA_DontShowOnScreen);
        // A widget without a parent is a window; this keeps it from counting when Qt decides
        // whether the last window has closed.
        sample->setAttribute(Qt::WA_QuitOnClose, false);
    }
    // Shown only while it is measured, so that no window of it outlives the measure.
    sample->resize(width, sample->height());
    sample->show();
    // heightForWidth is -1 for a widget whose height does not depend on its width; the size hint
    // then decides.
    const int height = std::max(sample->heightForWidth(width), sample->sizeHint().height());
    sample->hide();
    shapeHeights_.insert(shape, height);
    return height;
}

void ServerListView::ensureOffsets(int width) const {
    const int count = model_->rowCount();
    // Only a different count is noticed here. When rows or flags change under the same count, the
    // caller must clear shapes_ first, as onReset and onDataChanged do.
    if (int(shapes_.size()) != count) {
        shapes_.resize(std::size_t(count));
        for (int i = 0; i < count; ++i) {
            shapes_[std::size_t(i)] = shapeOf(*model_->row(i).server, model_->flags(i));
        }
        offsetsWidth_ = -1;
    }
    // A layout may ask for the height at some other width, which leaves tops_ filled for that
    // width. Code that reads tops_ therefore calls ensureOffsets(width()) beforehand.
    if (offsetsWidth_ == width) {
        return;
    }
    shapeHeights_.clear();
    offsetsWidth_ = width;
    tops_.assign(std::size_t(count) + 1, 0);
    int y = 0;
    for (int i = 0; i < count; ++i) {
        tops_[std::size_t(i)] = y;
        y += shapeHeight(shapes_[std::size_t(i)], width) + kGap;
    }
    tops_[std::size_t(count)] = y;
}

void ServerListView::invalidateHeights() {
    // The shapes stay, because a new look changes how tall the lines are but not which of them
    // show.
    offsetsWidth_ = -1;
    shapeHeights_.clear();
    updateGeometry();
    layoutCards();
}

std::pair<int, int> ServerListView::rowsInView() const {
    const int count = model_->rowCount();
    if (!area_ || count == 0) {
        return {0, -1};
    }
    QWidget *viewport = area_->viewport();
    // The viewport's upper edge in this list's coordinates, negative while the list starts below
    // it. The viewport must be among the list's parents for this mapping.
    const int top = mapFrom(viewport, QPoint(0, 0)).y();
    const int bottom = top + viewport->height();
    ensureOffsets(width());
    // The first row whose card ends below the top, and the last that starts above the bottom.
    const auto firstIt = std::upper_bound(tops_.begin(), tops_.end() - 1, top);
    int first = int(firstIt - tops_.begin()) - 1;
    const auto lastIt = std::lower_bound(tops_.begin(), tops_.end() - 1, bottom);
    int last = int(lastIt - tops_.begin()) - 1;
    // One more row on each side, kept inside the list. With rows every 72 pixels and a view from
    // 150 to 300, rows 2 to 4 are in view and 1 to 5 get cards. A list wholly outside the view
    // still keeps a card or two at its near end.
    first = std::clamp(first - 1, 0, count - 1);
    last = std::clamp(last + 1, 0, count - 1);
    return {first, std::max(first, last)};
}

ServerCard *ServerListView::takeCard() {
    if (!free_.empty()) {
        ServerCard *card = free_.back();
        free_.pop_back();
        return card;
    }
    // The actions find the row the card shows when they run.
    auto slot = std::make_shared<ServerCard *>(nullptr);
    // The card needs its actions before its own address is known, so they share a slot that is
    // filled right after construction. A card waiting in free_ has no row, and its actions then do
    // nothing.
    auto run = [this, slot](std::function<void(const VpnServerPtr &)> Actions::*member) {
        return [this, slot, member] {
            const int index = rowOf(*slot);
            if (index >= 0 && actions_.*member) {
                (actions_.*member)(model_->row(index).server);
            }
        };
    };
    // Row 0 only fills the constructor; showRow sets the real content. The model must not be empty
    // here, which holds because layoutCards asks for cards only for rows in range.
    auto *card = new ServerCard(model_->row(0).server, false, false, false, QString(),
                                {run(&Actions::select), run(&Actions::favorite), run(&Actions::connect)}, this);
    *slot = card;
    // The card and its two buttons can each hold focus, so all are filtered for Up and Down to
    // work from any of them.
    card->installEventFilter(this);
    card->favoriteButton()->installEventFilter(this);
    if (auto *action = card->findChild<ServerCardActionPill *>()) {
        action->installEventFilter(this);
    }
    return card;
}

void ServerListView::release(int index) {
    const auto it = live_.find(index);
    if (it == live_.end()) {
        return;
    }
    // The card stays visible, so one that is reused in the same pass moves to its new row without
    // being hidden and shown again.
    free_.push_back(it->second);
    live_.erase(it);
}

void ServerListView::hideFreeCards() {
    for (ServerCard *card : free_) {
        if (!card->isHidden()) {
            card->hide();
        }
        // Forgetting the content makes showRow set the card's state in full at its next use.
        shown_.remove(card);
    }
}

void ServerListView::showRow(int index, ServerCard *card) {
    const ServersTabRow &row = model_->row(index);
    const ServerRowFlags flags = model_->flags(index);
    const auto shown = shown_.constFind(card);
    // The display name is not compared: it changes only with a new row list, and onReset clears
    // shown_ for that.
    if (shown == shown_.constEnd() || shown->server != row.server || shown->flags != flags) {
        card->setState(row.server, flags.selected, flags.connected, flags.connecting, row.displayName);
        shown_.insert(card, {row.server, flags});
    }
    const int top = tops_[std::size_t(index)];
    card->setGeometry(0, top, width(), tops_[std::size_t(index) + 1] - kGap - top);
    if (card->isHidden()) {
        card->show();
    }
}

void ServerListView::layoutCards() {
    // Showing, hiding or moving cards can lead back here through focus, scroll or resize events,
    // and a nested run would change live_ while it is being walked.
    if (layingOut_) {
        return;
    }
    layingOut_ = true;
    ensureOffsets(width());
    const auto [first, last] = rowsInView();
    QWidget *focus = QApplication::focusWidget();
    std::vector<int> gone;
    for (const auto &[index, card] : live_) {
        // A card with focus inside keeps its row even when scrolled away, since hiding or reusing
        // it would lose the user's place.
        const bool holdsFocus = focus && (focus == card || card->isAncestorOf(focus));
        if ((index < first || index > last) && !holdsFocus) {
            gone.push_back(index);
        }
    }
    // Rows are released after the walk because release erases from live_.
    for (int index : gone) {
        release(index);
    }
    bool added = false;
    for (int index = first; index <= last; ++index) {
        if (!cardAt(index)) {
            live_[index] = takeCard();
            added = true;
        }
    }
    // Every live card, a focused one outside the view too, shows its row in its place.
    for (const auto &[index, card] : live_) {
        showRow(index, card);
    }
    hideFreeCards();
    // The tab order depends only on which rows have cards, so a scroll within the same rows leaves
    // it alone.
    if (added || !gone.empty()) {
        chainTabOrder();
    }
    layingOut_ = false;
}

void ServerListView::chainTabOrder() {
    QWidget *previous = nullptr;
    // The map walks in row order, so Tab goes down the list whatever order the cards were made in:
    // card, favourite button, action, next card.
    for (const auto &[index, card] : live_) {
        auto *action = card->findChild<ServerCardActionPill *>();
        if (previous) {
            setTabOrder(previous, card);
        }
        setTabOrder(card, card->favoriteButton());
        setTabOrder(card->favoriteButton(), action);
        previous = action;
    }
}

void ServerListView::onAboutToReset() {
    // The location that has focus, read while the model still holds the old rows.
    memo_ = {};
    QWidget *focus = QApplication::focusWidget();
    ServerCard *card = focus ? cardOf(focus) : nullptr;
    const int index = card ? rowOf(card) : -1;
    if (index >= 0) {
        memo_.index = index;
        memo_.id = model_->row(index).server->id;
        memo_.stop = focus == card ? 0 : focus == card->favoriteButton() ? 1 : 2;
    }
    // While this is set, onFocusChanged does not scroll to cards that are changing rows.
    resetting_ = true;
}

void ServerListView::onReset() {
    // Cards stay shown while they take their new rows; those left over hide at the end.
    while (!live_.empty()) {
        release(live_.begin()->first);
    }
    shown_.clear();
    // Stale shapes and offsets go before updateGeometry, as the layout may ask for the new height.
    shapes_.clear();
    offsetsWidth_ = -1;
    updateGeometry();
    layoutCards();
    // Cleared before focus is given back, so that the focused card is scrolled into view as usual.
    resetting_ = false;
    const FocusMemo memo = std::exchange(memo_, {});
    if (memo.index < 0 || model_->rowCount() == 0) {
        return;
    }
    int index = model_->indexOf(memo.id);
    if (index < 0) {
        // If the location is gone, focus stays near its old place: old row 7 in a list of 5
        // becomes row 4.
        index = std::min(memo.index, model_->rowCount() - 1);
    }
    focusRow(index);
    if (ServerCard *card = cardAt(index); card && memo.stop > 0) {
        QWidget *stop = memo.stop == 1 ? static_cast<QWidget *>(card->favoriteButton()) : card->actionButton();
        if (stop) {
            stop->setFocus(Qt::OtherFocusReason);
        }
    }
}

void ServerListView::onDataChanged() {
    // The flags are part of a row's shape, so a changed flag can alter its height and move the
    // rows below it.
    shapes_.clear();
    offsetsWidth_ = -1;
    updateGeometry();
    layoutCards();
}

ServerCard *ServerListView::cardOf(QWidget *widget) const {
    for (QWidget *w = widget; w && w != this; w = w->parentWidget()) {
        if (auto *card = qobject_cast<ServerCard *>(w); card && card->parentWidget() == this) {
            return card;
        }
    }
    return nullptr;
}

void ServerListView::focusRow(int index) {
    if (index < 0 || index >= model_->rowCount()) {
        return;
    }
    ensureOffsets(width());
    // The row may have no card yet. Scrolling to it first lets layoutCards make one, which can
    // then take focus.
    if (area_) {
        const QPoint inArea = mapTo(area_->widget(), QPoint(0, tops_[std::size_t(index)]));
        const int height = tops_[std::size_t(index) + 1] - tops_[std::size_t(index)];
        // The point is the row's middle and the margin reaches past both ends: a row at 720 with a
        // step of 72 asks for 756 plus or minus 48, which is 708 to 804.
        area_->ensureVisible(inArea.x(), inArea.y() + height / 2, 0, height / 2 + kGap);
    }
    layoutCards();
    if (ServerCard *card = cardAt(index)) {
        card->setFocus(Qt::TabFocusReason);
    }
}

void ServerListView::onFocusChanged(QWidget *now) {
    ServerCard *card = now && !resetting_ ? cardOf(now) : nullptr;
    if (!card || !area_) {
        return;
    }
    // The whole card is brought into view, also when focus is on one of its buttons.
    area_->ensureWidgetVisible(card, 0, kGap);
}

void ServerListView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    layoutCards();
}

void ServerListView::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    if (kit::isLookChange(event) || kit::isLanguageChange(event) || event->type() == QEvent::FontChange ||
        event->type() == QEvent::LayoutDirectionChange) {
        // Samples are made again in the new look, language or direction; Qt may still be
        // delivering this very change to them.
        for (auto &entry : measures_) {
            kit::retire(entry.second.release());
        }
        measures_.clear();
        invalidateHeights();
    }
}

bool ServerListView::eventFilter(QObject *watched, QEvent *event) {
    if (area_ && watched == area_->viewport() && event->type() == QEvent::Resize) {
        layoutCards();
        return false;
    }
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        const bool up = key->key() == Qt::Key_Up;
        if ((up || key->key() == Qt::Key_Down) && key->modifiers() == Qt::NoModifier) {
            if (ServerCard *card = cardOf(qobject_cast<QWidget *>(watched))) {
                const int index = rowOf(card) + (up ? -1 : 1);
                if (index >= 0 && index < model_->rowCount()) {
                    focusRow(index);
                    return true;
                }
                // Up on the first row leaves the list; Down on the last stays.
                return !up;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace velmor
