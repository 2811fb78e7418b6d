#pragma once

#include "core/models/vpn_server.h"
#include "ui/servers/servers_tab_model.h"

#include <QHash>

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class QScrollArea;

namespace velmor {

class ServerCard;
class ServerListModel;

// The servers list: one server card per row of the model, 12 pixels apart, as tall as all of
// them together, inside the tab's scroll area. Cards exist only for the rows inside the scroll
// area's viewport and one row on each side (so Tab reaches the next row); they are reused as
// the view scrolls, so ten thousand rows cost a handful of widgets. Up and Down move keyboard
// focus between rows; a focused card scrolls into view.
class ServerListView : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void(const VpnServerPtr &)> select;
        std::function<void(const VpnServerPtr &)> favorite;
        std::function<void(const VpnServerPtr &)> connect;
    };

    ServerListView(ServerListModel *model, Actions actions, QWidget *parent = nullptr);
    ~ServerListView() override;

    // The scroll area whose viewport shows this list.
    void setScrollArea(QScrollArea *area);

    // The card of row `index`, or null while the row has none.
    ServerCard *cardAt(int index) const;
    // The row a card shows, or -1.
    int rowOf(const ServerCard *card) const;
    // The cards that show a row now.
    int liveCards() const { return int(live_.size()); }
    // Moves keyboard focus to row `index`, scrolling it into view.
    void focusRow(int index);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Keeps keyboard focus on the same location across a new row list.
    struct FocusMemo {
        QString id;
        int index = -1;
        int stop = 0; // 0 card, 1 favourite, 2 action
    };

    void onAboutToReset();
    void onReset();
    void onDataChanged();
    void invalidateHeights();
    void ensureOffsets(int width) const;
    int shapeHeight(int shape, int width) const;
    // Makes, reuses and places the cards of the rows in view.
    void layoutCards();
    ServerCard *takeCard();
    void release(int index);
    void hideFreeCards();
    void showRow(int index, ServerCard *card);
    void chainTabOrder();
    ServerCard *cardOf(QWidget *widget) const;
    std::pair<int, int> rowsInView() const;
    void onFocusChanged(QWidget *now);
    void restoreFocus(const FocusMemo &memo);

    ServerListModel *model_;
    Actions actions_;
    QPointer<QScrollArea> area_;
    mutable std::map<int, std::unique_ptr<ServerCard>> measures_;
    mutable int offsetsWidth_ = -1;
    mutable std::vector<int> shapes_;
    mutable std::vector<int> tops_;
    mutable QHash<int, int> shapeHeights_;
    // What a card shows, so that a scroll only moves it.
    struct Shown {
        VpnServerPtr server;
        ServerRowFlags flags;
    };
    std::map<int, ServerCard *> live_;
    std::vector<ServerCard *> free_;
    QHash<const ServerCard *, Shown> shown_;
    FocusMemo memo_;
    bool layingOut_ = false;
    bool resetting_ = false;
};

} // namespace velmor
