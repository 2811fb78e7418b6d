#pragma once

#include "core/viewmodels/vpn_viewmodel.h"
#include "ui/common/status_indicator_model.h"
#include "ui/dashboard/dashboard_model.h"

#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velmor {

class ConnectButton;
class ConnectedTime;
class NoticeBanner;
class ProtocolBadge;
class ServerSelectorCard;
class SpeedCardsPair;
class StatusIndicator;
class TextBlock;

// The account refusal as a red notice with its button (the button's action is the caller's).
class RefusalNotice : public QWidget {
    Q_OBJECT
public:
    explicit RefusalNotice(std::function<void(RefusalBanner::Action)> onAction, QWidget *parent = nullptr);

    // Hidden without a refusal.
    void setRefusal(const std::optional<AccountRefusal> &refusal);
    NoticeBanner *banner() const { return banner_; }
    QPushButton *button() const { return button_; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void render();

    std::function<void(RefusalBanner::Action)> onAction_;
    std::optional<AccountRefusal> refusal_;
    NoticeBanner *banner_;
    QPushButton *button_;
};

// A detail of the connected info card: an icon, the label in a narrow column and the value in
// bold (two lines at most), read as one "label: value".
class DetailRow : public QWidget {
    Q_OBJECT
public:
    DetailRow(const char *objectName, QWidget *parent = nullptr);
    void set(design::Icon icon, const QString &label, const QString &value);
    QString value() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyLook();

    design::Icon icon_ = design::Icon::info;
    QLabel *iconLabel_;
    QLabel *label_;
    TextBlock *value_;
};

// While connected: the time connected, the location, the public address and the session's
// traffic.
class ConnectedInfoCard : public QWidget {
    Q_OBJECT
public:
    explicit ConnectedInfoCard(QWidget *parent = nullptr);
    void setInfo(const ConnectedInfo &info);
    const ConnectedInfo &info() const { return info_; }
    // Null while no connected-since time is known.
    ConnectedTime *connectedTime() const { return time_; }
    DetailRow *locationRow() const { return location_; }
    DetailRow *ipRow() const { return ip_; }
    QLabel *dataIn() const { return dataIn_; }
    QLabel *dataOut() const { return dataOut_; }
    QWidget *timeRow() const { return timeRow_; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyLook();

    ConnectedInfo info_;
    QWidget *timeRow_;
    QLabel *clock_;
    QLabel *connectedFor_;
    QHBoxLayout *timeLayout_;
    ConnectedTime *time_ = nullptr;
    DetailRow *location_;
    DetailRow *ip_;
    QLabel *dataIn_;
    QLabel *dataOut_;
};

// The dashboard itself: the hero (status, the kill switch's notice, the connect button), the
// location card, while connected the speeds and the info card, and the protocol badge; the
// refusal and error notices above. Side by side from 600 pixels of width, one column below.
class DashboardPage : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> mainAction;
        std::function<void()> disconnect;
        std::function<void()> clearError;
        std::function<void()> browseServers;
        std::function<void(RefusalBanner::Action)> refusal;
        // Held while the page is on screen: the speeds and traffic it shows are read only then.
        std::function<runtime::Subscription()> showStatistics;
    };

    explicit DashboardPage(Actions actions, QWidget *parent = nullptr);

    void setState(const VpnUiState &vpn, const StatusIndicatorState &status);
    const DashboardLayout &currentLayout() const { return layout_; }

    ConnectButton *connectButton() const { return connect_; }
    ServerSelectorCard *locationCard() const { return location_; }
    SpeedCardsPair *speeds() const { return speeds_; }
    ConnectedInfoCard *infoCard() const { return info_; }
    ProtocolBadge *protocolBadge() const { return badge_; }
    StatusIndicator *statusIndicator() const { return status_; }
    NoticeBanner *errorBanner() const { return error_; }
    RefusalNotice *refusalNotice() const { return refusal_; }
    QWidget *killSwitchNotice() const { return killSwitch_; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QWidget *buildHero();
    void enterConnectedCards();
    void arrange(const DashboardLayout &layout);
    void render();
    void applyLook();

    Actions actions_;
    VpnUiState vpn_;
    DashboardLayout layout_;
    bool arranged_ = false;
    // The page has appeared once (its entrance ran); the connected cards were shown last time.
    bool entered_ = false;
    bool connectedShown_ = false;
    runtime::Subscription statistics_;

    QScrollArea *scroll_;
    QWidget *column_;
    QVBoxLayout *columnLayout_;
    QWidget *body_ = nullptr;
    RefusalNotice *refusal_;
    NoticeBanner *error_;
    QWidget *hero_;
    StatusIndicator *status_;
    QWidget *killSwitch_;
    QLabel *killSwitchIcon_;
    QLabel *killSwitchText_;
    QPushButton *killSwitchDisconnect_;
    ConnectButton *connect_;
    ServerSelectorCard *location_;
    SpeedCardsPair *speeds_;
    ConnectedInfoCard *info_;
    ProtocolBadge *badge_;
};

} // namespace velmor
