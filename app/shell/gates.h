#pragma once

#include "blocs/auth/auth_cubit_state.h"
#include "runtime/async.h"
#include "runtime/liveness.h"
#include "runtime/scheduler.h"

#include <QString>

#include <functional>
#include <memory>

namespace velmor {

class AuthCubit;
class EnvironmentSession;

// Decides where the user lands at start: waits for the stored sign-in to be restored and
// checked, then leads a signed-in user to the main screen (or the VPN-profile onboarding until
// it has been passed) and a signed-out one to the welcome screen (or the e-mail confirmation
// still pending). Navigates at most once.
class AuthGate {
public:
    struct Ports {
        std::shared_ptr<AuthCubit> auth;
        // The session the gate was made in.
        std::shared_ptr<EnvironmentSession> session;
        // The engine's deferred start and its connect at launch.
        std::function<runtime::Task<void>()> deferredInitialize;
        std::function<runtime::Task<void>()> connectOnLaunch;
        // The account's preferences "auto_connect_enabled" and "has_completed_vpn_profile_setup";
        // either read may throw.
        std::function<bool()> autoConnectEnabled;
        std::function<bool()> vpnProfileSetUp;
        // Whether the gate's view is still shown.
        std::function<bool()> isShown;
        // Replaces the gate's route.
        std::function<void(const QString &route)> navigate;
        // The e-mail confirmation sign-in for `email` over the signed-out return route.
        std::function<void(const QString &email, const QString &returnRoute)> openConfirmEmailSignIn;
        std::function<void()> removeSplash;
    };

    static constexpr runtime::Duration kWait{4000};

    // Arms the wait and listens to the account state at once.
    explicit AuthGate(Ports ports);
    ~AuthGate();
    AuthGate(const AuthGate &) = delete;
    AuthGate &operator=(const AuthGate &) = delete;

    // After the gate's first frame: starts the restore of the stored sign-in.
    void start();
    bool hasNavigated() const { return navigated_; }

private:
    void onTimer();
    void onAuthState(const AuthCubitState &state);
    void proceedSignedIn();
    void proceedSignedOut(const AuthCubitState &state);
    void go(const QString &route);
    bool sessionActive() const;
    runtime::Task<void> autoConnect();

    Ports ports_;
    runtime::Timer timer_;
    runtime::Subscription subscription_;
    bool lastInitialized_ = false;
    bool navigated_ = false;
    runtime::Liveness liveness_;
};

// Leads to the main screen once the VPN-profile onboarding has been passed; otherwise replaces
// its own route with the onboarding.
class MainGate {
public:
    struct Ports {
        std::function<bool()> vpnProfileSetUp; // may throw
        std::function<bool()> isShown;
        std::function<void()> showMainScreen;
        std::function<void(const QString &route)> replaceRoute;
    };

    explicit MainGate(Ports ports) : ports_(std::move(ports)) {}
    // After the gate's first frame.
    void start();
    bool isReady() const { return ready_; }

private:
    Ports ports_;
    bool ready_ = false;
};

} // namespace velmor
