#pragma once

// Sizes of the look in logical pixels: spacing, corner radii, borders, control and icon sizes,
// and the durations of motion. Screens take every size from here, never a literal.

#include <chrono>

namespace velmor::design {

// Gaps and paddings.
struct Spacing {
    static constexpr int xxs = 4;
    static constexpr int xs = 6;
    static constexpr int s = 8;
    static constexpr int sm = 10;
    static constexpr int m = 12;
    static constexpr int ml = 14;
    static constexpr int l = 16;
    static constexpr int xl = 20;
    static constexpr int xxl = 24;
    static constexpr int xxxl = 32;
    static constexpr int huge = 40;
};

// Corner radii. A pill is rounded by half its height (Radius::pill(height)).
struct Radius {
    static constexpr int link = 4;
    static constexpr int flag = 6;
    static constexpr int badge = 10;
    static constexpr int box = 12;       // fields, buttons, notices, small cards
    static constexpr int card = 16;      // information cards
    static constexpr int largeCard = 20; // location and server cards, dialogs
    static constexpr int sheet = 24;     // bottom sheets, rounded action buttons
    static constexpr int dialog = 30;    // message dialogs
    static constexpr int pill(int height) { return height / 2; }
};

// Line widths.
struct Stroke {
    static constexpr int hairline = 1;  // borders and dividers
    static constexpr int emphasis = 2;  // spinners, inner borders
    static constexpr int focusRing = 3; // keyboard focus
    static constexpr int focusButton = 4;
    static constexpr int statusRing = 4; // the connect button's ring
};

// Heights and minimum sizes of controls.
struct ControlSize {
    static constexpr int minTarget = 44; // smallest pointer and keyboard target
    static constexpr int button = 48;
    static constexpr int largeButton = 52;
    static constexpr int header = 64;
    static constexpr int spinner = 40;
    static constexpr int badge = 40; // the square behind a feature icon
    static constexpr int dragHandleWidth = 40;
    static constexpr int dragHandleHeight = 4;
    static constexpr int roundedButtonWidth = 300; // the brand's rounded action button
    static constexpr int smallSpinner = 12;        // a spinner in place of a small picture
    static constexpr int statusLight = 12;         // a light of the status indicator
    static constexpr int loadBarWidth = 42;
    static constexpr int loadBarHeight = 4;
    static constexpr int avatar = 64;
    static constexpr int switchWidth = 52;
    static constexpr int switchHeight = 32;
};

// Icon sizes.
struct IconSize {
    static constexpr int small = 16;
    static constexpr int button = 18;
    static constexpr int medium = 20;
    static constexpr int badge = 22;
    static constexpr int large = 24;
    static constexpr int power = 28;
    static constexpr int flag = 30;
    static constexpr int hero = 32;
};

// Widths past which layouts change, and the widths content is kept within.
struct Breakpoint {
    static constexpr int sheet = 600; // dialogs below it open as bottom sheets
    static constexpr int panel = 768;
    static constexpr int twoColumns = 900;
    static constexpr int wide = 1000;
};

// Widths of floating content.
struct ContentWidth {
    static constexpr int alertMin = 280;
    static constexpr int alertMax = 560;
    static constexpr int toastMax = 560;
};

// Blurs and raised shadows, in logical pixels.
struct Effects {
    static constexpr int backdropBlur = 10; // behind a side panel
    static constexpr int dialogBlur = 6;    // behind a message dialog
    static constexpr int glowBlur = 6;      // around a lit status light
    static constexpr int focusGlowBlur = 22;
    static constexpr int focusGlowSpread = 2;
    static constexpr int raisedElevation = 10; // a focused filled button
};

// Durations of motion. Read them through motionDuration(), which gives zero while motion is off
// (tests and the screenshot tool turn it off for the process).
struct Motion {
    static constexpr std::chrono::milliseconds press{100};
    static constexpr std::chrono::milliseconds focus{120};
    static constexpr std::chrono::milliseconds focusFade{100}; // the connect button's ring
    static constexpr std::chrono::milliseconds themeChange{200};
    static constexpr std::chrono::milliseconds stateChange{300};
    static constexpr std::chrono::milliseconds panel{250}; // a side panel sliding in
    static constexpr std::chrono::milliseconds spinnerTurn{1400};
    static constexpr std::chrono::milliseconds pulse{2000};
};

// Motion runs while both switches allow it: the process's (tests and the screenshot tool turn it
// off) and the desktop's own "enable animations" setting (SystemAnimations feeds it).
void setMotionEnabled(bool enabled);
void setDesktopMotionEnabled(bool enabled);
bool motionEnabled();
// `duration`, or zero while motion is off.
std::chrono::milliseconds motionDuration(std::chrono::milliseconds duration);

} // namespace velmor::design
