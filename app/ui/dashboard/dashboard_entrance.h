#pragma once

#include <QtGlobal>

#include <chrono>

class QWidget;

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
// then the fade) owned by the part, drawing it through an EntranceEffect that goes when the entrance
// ends. A part already entering starts again. Nothing happens while motion is off.
void playEntrance(QWidget *part, const DashboardEntrance &entrance);

} // namespace velmor
