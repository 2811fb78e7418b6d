#pragma once

#include "core/models/vpn_server.h"
#include "ui/common/server_card_model.h"

#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace velmor {

class CountryFlag;
class FocusRingOverlay;
class PillLabel;
class TextBlock;

// The action button of a server card: an outlined "Select", a filled "Connect", or a filled,
// inactive "Connecting..." that keeps keyboard focus but ignores presses and keys.
class ServerCardActionPill : public QAbstractButton {
    Q_OBJECT
public:
    explicit ServerCardActionPill(QWidget *parent = nullptr);

    void setButton(const ServerCardActionButton &button);
    bool isActive() const { return active_; }
    bool filled() const { return filled_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool active_ = true;
    bool filled_ = false;
};

// The favourite button of a server card: a filled teal heart for a favourite, an outlined grey
// one otherwise; its label says what a press does.
class ServerCardFavoriteButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ServerCardFavoriteButton(QWidget *parent = nullptr);

    void setFavorite(bool favorite);
    bool isFavorite() const { return favorite_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    bool favorite_ = false;
};

// The load of a server: its percent and a short bar filled to it, coloured by the load; nothing
// at 0 %.
class ServerLoadIndicator : public QWidget {
    Q_OBJECT
public:
    explicit ServerLoadIndicator(QWidget *parent = nullptr);

    void setLoad(double load);
    int percent() const { return percent_; }
    QString text() const;
    QColor colour() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int percent_ = 0;
    QLabel *label_;
};

// One location of the servers list: the flag, the name with the city and the connection's
// status under it, the load, the latency (not while connected) and the favourite button; under
// them the "Connected" pill, or the "Selected" pill beside the action button, or the action
// button alone. A press on the card (outside its buttons) or Enter or Select on it selects the
// location. Keyboard focus goes card, favourite, action (not while connected); the end arrow key
// moves on (and stops at the last), the start arrow key moves back (and passes on from the card).
class ServerCard : public QAbstractButton {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> select;
        std::function<void()> favorite;
        std::function<void()> connect;
    };

    ServerCard(VpnServerPtr server, bool selected, bool connected, bool connecting, QString displayName,
               Actions actions, QWidget *parent = nullptr);

    void setState(VpnServerPtr server, bool selected, bool connected, bool connecting, const QString &displayName);

    ServerCardFavoriteButton *favoriteButton() const { return favorite_; }
    // Null on a connected card.
    ServerCardActionPill *actionButton() const;
    ServerLoadIndicator *loadIndicator() const { return load_; }
    // The latency text, or null while connected.
    QLabel *pingBadge() const;
    // The pill of the second line, or null.
    PillLabel *statusPill() const;
    QString statusLineText() const;
    CountryFlag *flag() const { return flag_; }
    bool ringShown() const;
    qreal borderWidth() const { return border_.width; }
    QColor borderColour() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool hitButton(const QPoint &pos) const override;

private:
    void render();
    // Handles an arrow key pressed while `stop` has focus; false when it passes on.
    bool arrowKey(ServerCardStop stop, QKeyEvent *event);
    QWidget *widgetOf(ServerCardStop stop) const;

    VpnServerPtr server_;
    bool selected_;
    bool connected_;
    bool connecting_;
    QString displayName_;
    Actions actions_;
    ServerCardBorder border_;

    CountryFlag *flag_;
    TextBlock *name_;
    TextBlock *city_;
    QLabel *statusLine_;
    ServerLoadIndicator *load_;
    QLabel *ping_;
    ServerCardFavoriteButton *favorite_;
    PillLabel *pill_;
    QWidget *actionSlot_;
    ServerCardActionPill *action_;
    FocusRingOverlay *ring_;
};

// A compact card of the quick-connect row: the flag, the title over the latency text (coloured by
// its number), and a green check while connected. A press, Enter, Space or Select runs the tap
// action.
class QuickConnectCard : public QAbstractButton {
    Q_OBJECT
public:
    struct Content {
        QString title;
        QString latencyText;
        QString rowId;
        std::optional<QString> iconUrl;
        std::optional<QString> countryCode;
        bool connected = false;
    };

    QuickConnectCard(Content content, std::function<void()> onTap, QWidget *parent = nullptr);

    void setContent(const Content &content);
    QColor latencyColour() const;
    bool ringShown() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void render();

    Content content_;
    std::function<void()> onTap_;
    CountryFlag *flag_;
    TextBlock *title_;
    QLabel *latency_;
    QLabel *check_;
    FocusRingOverlay *ring_;
};

} // namespace velmor
