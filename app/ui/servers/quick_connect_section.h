#pragma once

#include "core/models/vpn_server.h"
#include "ui/servers/servers_tab_model.h"

#include <QList>
#include <QWidget>

#include <functional>

class QLabel;
class QScrollArea;

namespace velmor {

class QuickConnectCard;

// The quick-connect part of the servers tab: a lightning bolt and "Quick Connect" over up to
// three cards, side by side in equal widths where each gets at least 180 pixels, else in a
// row of 200-pixel cards that scrolls sideways. A card's tap hands its row on.
class QuickConnectSection : public QWidget {
    Q_OBJECT
public:
    QuickConnectSection(std::function<void(const VpnServerPtr &)> chosen, QWidget *parent = nullptr);
    ~QuickConnectSection() override;

    void setRows(const QList<VpnServerPtr> &rows, const ServerSelectionView &engine);
    const QList<QuickConnectCard *> &cards() const { return cards_; }
    QuickConnectLayout currentLayout() const { return layout_; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyTexts();
    // The cards' texts, in the language in use.
    void fillCards();
    void placeCards();

    std::function<void(const VpnServerPtr &)> chosen_;
    QLabel *icon_;
    QLabel *title_;
    QScrollArea *strip_;
    QWidget *stripContent_;
    QList<VpnServerPtr> rows_;
    ServerSelectionView engine_;
    QList<QuickConnectCard *> cards_;
    QuickConnectLayout layout_;
};

} // namespace velmor
