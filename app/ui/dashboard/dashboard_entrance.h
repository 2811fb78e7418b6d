#pragma once

#include <QGraphicsEffect>

#include <chrono>

namespace velmor {

// How a part of the dashboard comes in: after `delay` it fades in over `duration`, growing from
// `scaleFrom` of its size and rising `rise` pixels into its place, eased out.
struct DashboardEntrance {
    std::chrono::milliseconds duration;
    std::chrono::milliseconds delay{0};
    qreal scaleFrom = 1;
    int rise = 0;
};

namespace dashboard {
// The hero fades and grows in; the cards follow it one after the other.
inline constexpr DashboardEntrance kHeroEntrance{std::chrono::milliseconds(600), std::chrono::milliseconds(0), 0.9};
inline constexpr std::chrono::milliseconds kCardEntrance{400};
inline constexpr std::chrono::milliseconds kSpeedsDelay{200};
inline constexpr std::chrono::milliseconds kInfoDelay{300};
inline constexpr std::chrono::milliseconds kLocationDelayWide{350};
inline constexpr std::chrono::milliseconds kLocationDelayNarrow{400};
// How far the narrow layout's cards rise.
inline constexpr int kEntranceRise = 24;
} // namespace dashboard

// Plays `entrance` on `part`: an animation group named "dashboardEntrance" (a pause of the delay,
// then the fade) owned by the part, drawing it through a DashboardEntranceLook that goes when the
// entrance ends. A part already entering starts again. Nothing happens while motion is off.
void playEntrance(QWidget *part, const DashboardEntrance &entrance);

// Draws a widget faded, scaled about its centre and moved down, its geometry untouched (so the
// layout goes on placing it while it enters).
class DashboardEntranceLook final : public QGraphicsEffect {
    Q_OBJECT
public:
    using QGraphicsEffect::QGraphicsEffect;

    void setLook(qreal opacity, qreal scale, qreal drop);
    qreal opacity() const { return opacity_; }
    qreal scale() const { return scale_; }
    qreal drop() const { return drop_; }

protected:
    void draw(QPainter *painter) override;

private:
    qreal opacity_ = 1;
    qreal scale_ = 1;
    qreal drop_ = 0;
};

} // namespace velmor
