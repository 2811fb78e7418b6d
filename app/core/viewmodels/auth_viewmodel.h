#pragma once

#include "blocs/auth/auth_cubit_state.h"
#include "runtime/async.h"
#include "runtime/liveness.h"
#include "runtime/state_holder.h"

#include <QString>

#include <memory>
#include <optional>

namespace velmor {

class AuthCubit;

enum class AuthStatus { idle, loading, success, error };

// The account state as the sign-in screens show it. Compared by value; the time stamps let a
// screen react once to each raised message, also to the same text raised again.
struct AuthUiState {
    std::optional<QString> email;
    std::optional<QString> firstName;
    std::optional<QString> lastName;
    AuthStatus status = AuthStatus::idle;
    std::optional<QString> errorMessage;
    std::optional<qint64> errorTime;
    bool isLoggedIn = false;
    bool isInitialized = false;
    bool isRegistering = false;
    bool isProfileLoading = false;
    std::optional<QString> registerErrorMessage;
    std::optional<qint64> registerErrorTime;
    bool registerSucceeded = false;
    std::optional<NativeSocialProvider> socialProvider;
    bool googleSignInAvailable = false;
    bool appleSignInAvailable = false;
    bool googleSignUpAvailable = false;
    bool appleSignUpAvailable = false;
    bool desktopSocialAvailable = false;
    std::optional<qint64> socialAccountExistsTime;
    std::optional<qint64> socialAccountNotFoundTime;
    std::optional<NativeSocialProvider> socialAccountNotFoundProvider;

    friend bool operator==(const AuthUiState &, const AuthUiState &) = default;
};

// Follows AuthCubit and forwards the screens' account actions to it.
class AuthViewModel : public runtime::StateHolder<AuthUiState> {
public:
    // Projects the current account state at once, then every published one.
    explicit AuthViewModel(std::shared_ptr<AuthCubit> authCubit);
    ~AuthViewModel() override;

    runtime::Task<void> login(QString email, QString password);
    // `register` of the screens; the word is reserved in C++.
    runtime::Task<void> registerAccount(QString email, QString password, bool termsAccepted);
    // None when the reset mail was sent, else a message token.
    runtime::Task<std::optional<QString>> resetPassword(QString email);
    void onRegisterScreenClosed();

    // Which social sign-ins the account offers, asked anew at every projection.
    struct SocialAvailability {
        bool googleSignIn = false;
        bool appleSignIn = false;
        bool googleSignUp = false;
        bool appleSignUp = false;
        bool desktopSocial = false;
    };
    static SocialAvailability socialAvailabilityOf(const AuthCubit &authCubit);

    // The screens' view of one account state.
    static AuthUiState project(const AuthCubitState &state, const SocialAvailability &social);
    // With no social sign-in offered.
    static AuthUiState project(const AuthCubitState &state);

    // Stops following AuthCubit, then stops publishing.
    void close() override;

private:
    void onAuthStateChanged(const AuthCubitState &state);

    std::shared_ptr<AuthCubit> authCubit_;
    runtime::Subscription subscription_;
};

} // namespace velmor
