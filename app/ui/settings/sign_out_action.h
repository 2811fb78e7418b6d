#pragma once

#include "runtime/async.h"

#include <QPointer>
#include <QPushButton>
#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>

namespace velmor {

class AuthCubit;

// A sign-out as the person starts it, from the settings tab or the side rail.
struct SignOutAction {
    std::function<runtime::Task<void>()> logOut;
    // Whether the account session the sign-out ran for is still signed in.
    std::function<bool()> accountStillActive;

    // AuthCubit.logOut with its defaults, and its session's check.
    static SignOutAction of(std::weak_ptr<AuthCubit> auth);
};

// Runs `action`. When it fails while its account is still signed in, a floating message over the
// window of `context` says so (nothing once `context` is gone).
runtime::Task<void> runSignOut(QPointer<QWidget> context, SignOutAction action);

// The settings tab's Sign Out button: its icon and label are centred as one group, the icon on
// the start side. Qt's own push button centres the label beside a centred icon in right-to-left.
class SignOutButton final : public QPushButton {
    Q_OBJECT
public:
    using QPushButton::QPushButton;

    struct Placement {
        QRect icon;
        QRect label;
    };
    // Where the icon and the label are drawn in the button's current size and direction.
    Placement placement() const;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace velmor
