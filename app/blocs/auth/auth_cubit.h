#pragma once

#include "blocs/auth/auth_cubit_biometric.h"
#include "blocs/auth/auth_cubit_state.h"
#include "blocs/device_auth/desktop_social_auth.h"
#include "blocs/device_auth/device_flow_auth_service.h"
#include "config/settings.h"
#include "runtime/async.h"
#include "runtime/completer.h"
#include "runtime/liveness.h"
#include "runtime/state_holder.h"
#include "services/connectivity_service.h"
#include "services/wire_guard/wireguard_config.h"

#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>

namespace velmor {

class Api;
class Settings;
class WireGuardCubit;

// The outcomes of an e-mail sign-in step.
struct EmailAuthSignedIn {
    bool operator==(const EmailAuthSignedIn &) const = default;
};
struct EmailAuthCodeSent {
    bool operator==(const EmailAuthCodeSent &) const = default;
};
// The backend offers no passwordless sign-in: the screen falls back to the password.
struct EmailAuthUnavailable {
    bool operator==(const EmailAuthUnavailable &) const = default;
};
struct EmailAuthFailed {
    QString message; // a message token or the backend's text
    std::optional<std::chrono::seconds> retryAfter;
    bool operator==(const EmailAuthFailed &) const = default;
};
using EmailAuthResult = std::variant<EmailAuthSignedIn, EmailAuthCodeSent, EmailAuthUnavailable, EmailAuthFailed>;

// The account session of one environment session: start-up restore and validation, sign-in by
// password, e-mail code and device code (also the browser-based social sign-in), registration
// and reset requests, token renewal and sign-out.
// Every operation keeps the operation number it started under and, after each wait, stops
// silently unless it still owns the account (same number, session active, holder open).
// Always held by shared_ptr: running operations keep it alive until they have stopped.
class AuthCubit : public runtime::StateHolder<AuthCubitState>, public std::enable_shared_from_this<AuthCubit> {
public:
    struct Dependencies {
        std::shared_ptr<Api> api;
        std::shared_ptr<WireGuardCubit> wireGuardCubit;
        // The network state; ConnectivityService::instance()'s when absent.
        std::function<ConnectivityState()> connectivity;
        // Fingerprint checks through fprintd when absent.
        std::shared_ptr<BiometricAuthenticator> biometric;
        // The sign-out teardown and the signed-in notice; absent, those of wireGuardCubit (nothing
        // without an engine).
        std::function<runtime::Task<void>()> resetForNewAccount;
        std::function<runtime::Task<void>()> markSignedIn;
        // The browser-based social sign-in's settings; the compiled client id when absent.
        std::optional<DesktopSocialAuth> desktopSocialAuth;
    };

    static constexpr std::chrono::milliseconds kValidationLimit{3000};
    static constexpr std::chrono::milliseconds kRevokeLimit{3000};
    static constexpr std::chrono::milliseconds kRenewalQuietPeriod{30000};
    static constexpr std::chrono::milliseconds kRenewalRetryDelay{5000};
    static constexpr std::chrono::milliseconds kPersistRetryDelay{1000};
    static constexpr std::chrono::milliseconds kLoginRetryGuard{3000};

    // Installs the engine's hooks and listens to the Api's errors for 401 answers.
    explicit AuthCubit(Dependencies dependencies);
    ~AuthCubit() override;

    const std::shared_ptr<Settings> &settings();
    // The fingerprint checks of this account session, one at a time (also the account security
    // panel's).
    const std::shared_ptr<BiometricPrompt> &biometric() const { return biometric_; }
    int authRevision();
    // True while initialize runs; the auth gate keeps waiting meanwhile.
    bool initializing() const { return initializing_; }

    // Start-up: restore the stored sign-in and validate it. Never fails; ends initialized.
    runtime::Task<void> initialize();
    // Loads the account profile into the state; a second call while one runs does nothing.
    runtime::Task<void> refreshUserDetails();

    // One event (on a later turn of the loop) after each successful token renewal.
    runtime::Subscription onSessionRenewed(std::function<void()> listener);

    // --- Device-code and browser-based social sign-in ----------------------------------------
    // Commits an approved device-flow token as the session, when the auth revision is still
    // `expectedRevision`, nobody is signed in and no other sign-in runs. Fails with a
    // DeviceFlowSignInException naming why not. `desktopSocialIntent` marks a social sign-in.
    runtime::Task<void> onDeviceFlowApproved(DeviceFlowToken token, int expectedRevision,
                                             std::optional<NativeSocialIntent> desktopSocialIntent = std::nullopt);
    const DesktopSocialAuth &desktopSocialAuth() const { return desktopSocialAuth_; }
    // The same answer for both providers: whether the browser-based sign-in is available.
    bool supportsSocialProvider(NativeSocialProvider provider) const;
    // supportsSocialProvider, unless the state lists the provider as refusing sign-up.
    bool supportsSocialSignup(NativeSocialProvider provider) const;

    // --- Renewal and sign-out ----------------------------------------------------------------
    // Signs out; the VPN engine's teardown comes first and its failure reaches the caller.
    runtime::Task<void> logOut(bool keepLoginEmail = false);
    // The engine's ended-session hook, also used by the device panels.
    void signOutEndedSession();

    // --- Credentials operations --------------------------------------------------------------
    runtime::Task<void> onLoginPressed(QString email, QString password);
    runtime::Task<void> onRegisterPressed(QString email, QString password, bool termsAccepted);
    void onRegisterScreenClosed();
    // None when the reset mail was sent, else a message token.
    runtime::Task<std::optional<QString>> resetPassword(QString email);
    runtime::Task<EmailAuthResult> startEmail(QString email, bool signUp);
    runtime::Task<EmailAuthResult> verifyEmailCode(QString code, QString email);
    // Unlocks the stored sign-in by fingerprint; says how the check ended ("ignored" while the
    // preference is off or another check runs).
    runtime::Task<BiometricResult> tryBiometricLogin(QString reason);

    // Stops listening to the Api's errors and stops publishing.
    void close() override;

private:
    friend struct AuthCubitTestAccess;

    enum class SessionRefresh { renewed, rejected, unavailable };
    // What an e-mail step's backend call gave: nothing (a code was mailed) or a session.
    struct IssuedSession {
        bool newAccount = false;
        SignInResponse signIn;
    };
    using EmailStep = std::function<runtime::Task<std::optional<IssuedSession>>(QString deviceId)>;

    // Publishes unless closed or the environment session was retired.
    bool emit(AuthCubitState next);
    bool sessionActive();
    bool ownsAuth(int generation);
    // ownsAuth and still at `revision`.
    bool ownsRevision(int generation, int revision);

    runtime::Task<bool> hasStoredSession();
    runtime::Task<StoredSignIn> restoreStoredSignIn();
    runtime::Task<void> loadEmailToConfirm(std::optional<SignInResponse> stored);
    runtime::Task<void> checkIfSignedIn(SignInResponse stored);
    runtime::Task<void> setEmailToConfirm(std::optional<QString> email);
    struct TokenSession {
        SignInResponse signIn;
        ClientDetailsResponse profile;
    };
    // Loads the profile with the new token, stores the session; none when superseded.
    runtime::Task<std::optional<TokenSession>> commitTokenSession(QString accessToken, int revision, int generation,
                                                                  std::optional<QString> expiresAt,
                                                                  std::exception_ptr incompleteError,
                                                                  AuthProvenance provenance, QString tokenType);
    runtime::Task<bool> commitIssuedSession(SignInResponse signIn, QString breadcrumb, QString email, int generation,
                                            bool newAccount);
    void notifySessionRenewed();

    runtime::Task<std::optional<SessionRenewal>> renewForVpn();
    void onApiError(int statusCode);
    runtime::Task<void> reactToUnauthorized();
    runtime::Task<SessionRefresh> refreshSession();
    runtime::Task<SessionRefresh> runRenewal(int id);
    runtime::Task<SessionRefresh> renewSession();
    runtime::Task<bool> persistRenewal(SignInResponse signIn, int expectedRevision, int generation);
    runtime::Task<void> runSignOutEndedSession();

    runtime::Task<EmailAuthResult> runEmailStep(QString name, EmailStep step, QString email);
    static runtime::Task<std::optional<IssuedSession>> emailStartStep(std::shared_ptr<Api> api, QString deviceId,
                                                                      QString email, bool signUp);
    static runtime::Task<std::optional<IssuedSession>> emailVerifyStep(std::shared_ptr<Api> api, QString deviceId,
                                                                       QString code, QString email);
    runtime::Task<void> checkEndedSession();
    runtime::Task<QString> getDeviceId();

    std::shared_ptr<Api> api_;
    std::shared_ptr<WireGuardCubit> wireGuardCubit_;
    std::shared_ptr<Settings> settings_;
    std::function<ConnectivityState()> connectivity_;
    std::shared_ptr<BiometricPrompt> biometric_;
    std::function<runtime::Task<void>()> resetForNewAccount_;
    std::function<runtime::Task<void>()> markSignedIn_;
    DesktopSocialAuth desktopSocialAuth_;
    runtime::Liveness liveness_;

    int authGeneration_ = 0;
    bool initializing_ = false;
    bool signInBusy_ = false;
    bool validatingSession_ = false;
    bool profileRefreshRunning_ = false;
    std::optional<std::chrono::nanoseconds> lastLoginAttemptAt_;

    std::optional<runtime::Future<SessionRefresh>> refreshInFlight_;
    int refreshId_ = 0;
    std::optional<int> lastRenewalRevision_;
    std::optional<std::chrono::nanoseconds> lastRenewalAt_;

    runtime::Subscription errorStreamSubscription_;
    std::shared_ptr<std::map<std::uint64_t, std::function<void()>>> renewalListeners_ =
        std::make_shared<std::map<std::uint64_t, std::function<void()>>>();
    std::uint64_t nextRenewalListener_ = 0;
};

} // namespace velmor
