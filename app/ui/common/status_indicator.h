#pragma once

#include "runtime/state_holder.h"
#include "ui/common/status_indicator_model.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QVariantAnimation;

namespace velmor {

// The two lights (Internet and VPN) on a rounded bar, each with its label; a green or amber
// light glows.
class StatusLightBar : public QWidget {
    Q_OBJECT
public:
    explicit StatusLightBar(QWidget *parent = nullptr);

    void setLights(StatusLight internet, StatusLight vpn);
    StatusLight internetLight() const { return internet_; }
    StatusLight vpnLight() const { return vpn_; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    void applyLook();

    StatusLight internet_{ColorRole::inactive};
    StatusLight vpn_{ColorRole::notProtected};
    QWidget *internetDot_;
    QWidget *vpnDot_;
    QLabel *internetLabel_;
    QLabel *vpnLabel_;
};

// The protection status: the light bar, the status line (16 pixels, bold, in the status's
// colour; read as "VPN status: …") and, unless the kill switch blocks traffic, the subtitle.
// A new status line fades in over the old one while sliding up.
class StatusIndicator : public QWidget {
    Q_OBJECT
public:
    explicit StatusIndicator(StatusIndicatorState state = {}, QWidget *parent = nullptr);

    // The indicator of the view model's state and the network transport of the moment.
    static StatusIndicatorState stateFor(const VpnUiState &state);

    void setState(const StatusIndicatorState &state);
    const StatusIndicatorState &state() const { return state_; }

    QString lineText() const;
    QColor lineColour() const;
    // Empty while there is none.
    QString subtitleText() const;
    bool subtitleSemiBold() const;
    StatusLightBar *lightBar() const { return lights_; }
    QLabel *lineLabel() const { return line_; }
    QLabel *subtitleLabel() const { return subtitle_; }

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void render(bool animateLine);
    void placeLines();

    StatusIndicatorState state_;
    StatusLightBar *lights_;
    QWidget *lineSlot_;
    QLabel *line_;
    QLabel *previousLine_;
    QLabel *subtitle_;
    QVariantAnimation *lineChange_ = nullptr;
    qreal lineProgress_ = 1;
};

// A status indicator that follows the connection by itself: the given view-model states, or,
// without one, the session's VpnViewModel once the indicator is shown inside a session (nothing
// but the disconnected state outside of one).
class LiveStatusIndicator : public QWidget {
    Q_OBJECT
public:
    using TransportReader = LiveStatusIndicatorModel::TransportReader;

    explicit LiveStatusIndicator(QWidget *parent = nullptr);
    LiveStatusIndicator(std::shared_ptr<runtime::StateHolder<VpnUiState>> vpn, TransportReader transport,
                        QWidget *parent = nullptr);
    ~LiveStatusIndicator() override;

    StatusIndicator *indicator() const { return indicator_; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void follow(std::shared_ptr<runtime::StateHolder<VpnUiState>> vpn, TransportReader transport);

    StatusIndicator *indicator_;
    std::shared_ptr<runtime::StateHolder<VpnUiState>> vpn_;
    std::unique_ptr<LiveStatusIndicatorModel> model_;
    runtime::Subscription subscription_;
};

} // namespace velmor
