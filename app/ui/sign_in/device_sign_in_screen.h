#pragma once

#include "blocs/device_auth/tv_code_sign_in_cubit.h"
#include "core/viewmodels/auth_viewmodel.h"
#include "runtime/async.h"
#include "runtime/liveness.h"
#include "runtime/scheduler.h"

#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace velmor {

class BusyIndicator;
class OnboardingFilledButton;
class QrTile;
class SignInBackButton;
class SignInCodeLabel;
class SignInStatusLine;
class SignInSuccessWatch;
class TextBlock;

// How the device sign-in screen closes when the user would rather sign in by e-mail.
enum class DeviceSignInExit { useEmail };

// The screen of "/sign-in/device": signs this computer in from a device that is signed in
// already. Shows the code and its QR code, counts the minutes the code stays valid, reports each
// step of its device-code run, offers a new code once one ran out or failed, and leaves for the
// dashboard once the account is signed in.
class DeviceSignInScreen : public QWidget {
    Q_OBJECT
public:
    struct Sources {
        // This device's name for the code request; none leaves it out.
        std::function<runtime::Task<std::optional<QString>>()> deviceName;
        // The run for a device name, committing to the account.
        std::function<std::shared_ptr<TvCodeSignInCubit>(std::optional<QString> deviceName)> makeSignIn;
        // Starts the run, not awaited; its own start() when absent.
        std::function<void(const std::shared_ptr<TvCodeSignInCubit> &)> startRun;
        // Its status turning to success takes the screen to the dashboard.
        std::shared_ptr<runtime::StateHolder<AuthUiState>> account;

        // The session's account and backend client above `context`.
        static Sources of(const QWidget *context);
    };

    static constexpr int kQrSize = 200;

    explicit DeviceSignInScreen(QWidget *parent);
    DeviceSignInScreen(Sources sources, QWidget *parent = nullptr);
    ~DeviceSignInScreen() override;

    // The run, once the device name is known.
    const std::shared_ptr<TvCodeSignInCubit> &signIn() const { return signIn_; }
    // The minutes the status line shows while waiting, once known.
    std::optional<int> minutesLeft() const { return minutesLeft_; }

    // The minutes shown for `left` of validity: rounded up, at least 1 (also after the end).
    static int remainingMinutes(std::chrono::nanoseconds left);

Q_SIGNALS:
    // The user chose e-mail instead; the screen closes right after.
    void exited(velmor::DeviceSignInExit exit);

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QWidget *buildContent();
    runtime::Task<void> begin();
    void startRun();
    void onSignInState(const TvCodeSignInState &state);
    void tick();
    void render();
    void refreshNavigation();
    void applyLook();
    void goBack();
    void useEmail();

    Sources sources_;
    std::shared_ptr<TvCodeSignInCubit> signIn_;
    TvCodeSignInState shown_;
    runtime::Subscription subscription_;
    std::optional<QString> shownDeviceCode_;
    std::chrono::nanoseconds expiresAt_{0};
    std::optional<int> minutesLeft_;
    runtime::Timer ticker_;
    std::unique_ptr<SignInSuccessWatch> successWatch_;
    bool newCodeWasShown_ = false;

    SignInBackButton *back_;
    TextBlock *title_;
    TextBlock *intro_;
    SignInCodeLabel *code_;
    QrTile *qr_;
    SignInStatusLine *status_;
    OnboardingFilledButton *newCode_;
    QPushButton *useEmail_;
    runtime::Liveness liveness_;
};

} // namespace velmor
