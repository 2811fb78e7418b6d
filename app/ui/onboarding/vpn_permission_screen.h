#pragma once

#include "blocs/wire_guard/wire_guard_cubit_state.h"
#include "runtime/async.h"
#include "runtime/liveness.h"
#include "runtime/scheduler.h"
#include "runtime/state_holder.h"
#include "ui/onboarding/vpn_profile_model.h"

#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QScrollArea;

namespace velmor {

class DataUseBlock;
class OnboardingBox;
class OnboardingFilledButton;
class IconBadge;
class TextBlock;
class TitledBadgeRow;
class VpnProfileGuideBox;
class VpnProfileDeclarationCard;

// Shows the conflict dialog for `conflict` over `context`; `retry` asks for the profile again.
using VpnConflictDialogOpener =
    std::function<void(QWidget *context, const VpnConflict &conflict, std::function<void()> retry)>;

// The step of "/onboarding/vpn-profile": why the client needs the VPN service, what data the
// service keeps, and the request to set the profile up. A refusal shows its guide or the error box
// and "Try Again"; a grant stores the account's flag and replaces the whole stack with "/main".
class VpnPermissionScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr runtime::Duration kSlowNoticeDelay{10000};

    struct Sources {
        std::shared_ptr<runtime::StateHolder<WireGuardCubitState>> engine;
        std::function<runtime::Task<VpnProfileRequest>()> requestProfile;
        // Stores "has_completed_vpn_profile_setup"; false or a failure when it was not stored.
        std::function<runtime::Task<bool>()> storeProfileSetUp;
        // Calls its argument each time the application becomes inactive, until the
        // subscription ends.
        std::function<runtime::Subscription(std::function<void()>)> listenInactive;
        // Opens the conflict dialog when the engine reports another VPN.
        VpnConflictDialogOpener showConflict;
        // The system page where the user allows the service; none on this platform.
        QUrl approvalSettingsUrl;

        // The session's engine and settings above `context`, the application's lifecycle.
        static Sources of(const QWidget *context);
    };

    explicit VpnPermissionScreen(QWidget *parent);
    VpnPermissionScreen(Sources sources, QWidget *parent = nullptr);
    ~VpnPermissionScreen() override;

    // The main button's action, also the retry of the conflict dialog.
    void requestProfile();

    const VpnProfileStepState &stepState() const { return state_; }
    bool isWide() const { return wide_; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QWidget *buildMainColumn(QWidget *parent);
    runtime::Task<void> runRequest();
    runtime::Task<void> navigateToMain();
    void onSystemDialogShown();
    void onEngine(const WireGuardCubitState &state);
    void setWide(bool wide);
    void render();
    void applyLook();
    void retranslate();
    void revealMainButton();

    Sources sources_;
    VpnProfileStepState state_;
    bool wide_ = false;
    std::optional<runtime::TimedValue<VpnConflict>> lastConflict_;
    runtime::Timer slowTimer_;
    runtime::Subscription inactiveSubscription_;
    runtime::Subscription engineSubscription_;

    QScrollArea *scroll_;
    IconBadge *hero_;
    TextBlock *title_;
    TextBlock *intro_;
    OnboardingBox *infoCard_;
    TitledBadgeRow *encryption_;
    DataUseBlock *cardDataUse_;
    TitledBadgeRow *system_;
    TextBlock *trafficRecognition_;
    VpnProfileGuideBox *guide_;
    OnboardingBox *errorBox_;
    QLabel *errorIcon_;
    TextBlock *errorText_;
    OnboardingBox *slowBox_;
    QLabel *slowIcon_;
    TextBlock *slowTitle_;
    TextBlock *slowHint_;
    OnboardingFilledButton *settingsButton_;
    OnboardingFilledButton *mainButton_;
    TextBlock *requiredNote_;
    VpnProfileDeclarationCard *declaration_;
    runtime::Liveness liveness_;
};

} // namespace velmor
