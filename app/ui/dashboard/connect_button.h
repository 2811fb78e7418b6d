#pragma once

#include "core/viewmodels/vpn_viewmodel.h"
#include "design/colors.h"
#include "runtime/scheduler.h"
#include "ui/common/eased.h"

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
    qreal glowBlur = 0;
    qreal glowSpread = 0;
    bool pulse = false; // the glow pulses amber
};
ConnectButtonLook connectButtonLook(VpnConnectionStatus status, const design::ThemeColors &colors);
// The look `t` of the way (0 to 1) from `from` to `to`: colours, glow and its size mixed; the
// label and the pulse are `to`'s.
ConnectButtonLook mixConnectButtonLooks(const ConnectButtonLook &from, const ConnectButtonLook &to, qreal t);

// The large round button in the middle of the dashboard: the status by its label, colours and a
// glow that pulses while the connection changes. A new status shows its label at once and moves
// to its colours over 300 ms; a press shrinks the button over 100 ms (both at once while motion
// is off). A click, Enter, Space or Select runs the press
// action at most once per 200 ms; nothing runs while disconnecting. The arrow keys cross to the
// header (up), the rail (toward the start edge) and the location card (down, toward the end).
class ConnectButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr runtime::Duration kDebounce{200};
    static constexpr int kDiameter = 200;
    static constexpr qreal kPressedScale = 0.95;

    ConnectButton(std::function<void()> pressAction, std::function<void()> focusDown, QWidget *parent = nullptr);

    void setStatus(VpnConnectionStatus status);
    VpnConnectionStatus status() const { return status_; }
    // Accepts an activation now (not within the debounce after the last one).
    bool ready() const { return ready_; }
    bool pressedShown() const { return pressed_; }
    bool pulsing() const;
    // The glow's strength now: 0 (none) to 1 (the full amber glow).
    qreal glowStrength() const { return glowStrength_; }
    // What is drawn now: on the way from the last status's colours to this one's, the pulse's
    // glow at its present strength.
    ConnectButtonLook shownLook() const;
    // The drawn size as a share of the diameter: below 1 while pressed.
    qreal shownScale() const { return scale_; }
    bool focusRingShown() const;
    // How far the focus ring has faded in: 0 (gone) to 1 (fully drawn).
    qreal focusRingOpacity() const { return focusFade_.value(); }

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
    void showPressed(bool pressed);
    void followFocus();
    // The look of the status with the pulse's glow at its present strength.
    ConnectButtonLook currentLook() const;

    std::function<void()> pressAction_;
    std::function<void()> focusDown_;
    VpnConnectionStatus status_ = VpnConnectionStatus::disconnected;
    bool ready_ = true;
    bool pressed_ = false;
    runtime::Timer readyAgain_;
    QVariantAnimation *pulse_;
    qreal glowStrength_ = 0;
    // The change of colours: from the look shown when the status changed.
    QVariantAnimation *transition_;
    ConnectButtonLook from_;
    qreal progress_ = 1;
    QVariantAnimation *press_;
    qreal scale_ = 1;
    Eased focusFade_;
};

} // namespace velmor
