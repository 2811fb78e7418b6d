#pragma once

#include "core/viewmodels/vpn_viewmodel.h"
#include "design/colors.h"
#include "runtime/scheduler.h"

#include <QAbstractButton>
#include <QColor>

#include <functional>

class QVariantAnimation;

namespace velmor {

// How the connect button looks in a status.
struct ConnectButtonLook {
    QString label;
    QColor ring;
    QColor fill;
    QColor foreground; // the power icon and the label
    QColor glow;       // transparent: none
    int glowBlur = 0;
    int glowSpread = 0;
    bool pulse = false; // the glow pulses amber
};
ConnectButtonLook connectButtonLook(VpnConnectionStatus status, const design::ThemeColors &colors);

// The large round button in the middle of the dashboard: the status by its label, colours and a
// glow that pulses while the connection changes. A click, Enter, Space or Select runs the press
// action at most once per 200 ms; nothing runs while disconnecting. The arrow keys cross to the
// header (up), the rail (toward the start edge) and the location card (down, toward the end).
class ConnectButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr runtime::Duration kDebounce{200};
    static constexpr int kDiameter = 200;

    ConnectButton(std::function<void()> pressAction, std::function<void()> focusDown, QWidget *parent = nullptr);

    void setStatus(VpnConnectionStatus status);
    VpnConnectionStatus status() const { return status_; }
    // Accepts an activation now (not within the debounce after the last one).
    bool ready() const { return ready_; }
    bool pressedShown() const { return pressed_; }
    bool pulsing() const;
    // The glow's strength now: 0 (none) to 1 (the full amber glow).
    qreal glowStrength() const { return glowStrength_; }
    bool focusRingShown() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool hitButton(const QPoint &pos) const override;

private:
    void activate();
    void alignPulse();
    void refresh();

    std::function<void()> pressAction_;
    std::function<void()> focusDown_;
    VpnConnectionStatus status_ = VpnConnectionStatus::disconnected;
    bool ready_ = true;
    bool pressed_ = false;
    runtime::Timer readyAgain_;
    QVariantAnimation *pulse_;
    qreal glowStrength_ = 0;
};

} // namespace velmor
