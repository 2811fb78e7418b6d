/*
 * Turns each account state of AuthCubit into one flat AuthUiState and passes the screens' actions
 * back to the cubit. The constructor publishes the state held now and then listens; later states
 * take the same route through onAuthStateChanged, which builds a whole new value with project. The
 * project overloads read nothing but their arguments, so a state can be projected without a view
 * model.
 */
#include "core/viewmodels/auth_viewmodel.h"

#include "blocs/auth/auth_cubit.h"

namespace velmor {

AuthViewModel::AuthViewModel(std::shared_ptr<AuthCubit> authCubit)
    : StateHolder(AuthUiState{}),
      authCubit_(std::move(authCubit)) {
    // Projected by hand, so the screens do not depend on listen to deliver the state the cubit
    // already holds.
    onAuthStateChanged(authCubit_->state());
    subscription_ = authCubit_->listen([this](const AuthCubitState &state) { onAuthStateChanged(state); });
}

AuthViewModel::~AuthViewModel() = default;

AuthViewModel::SocialAvailability AuthViewModel::socialAvailabilityOf(const AuthCubit &authCubit) {
    return {
        .googleSignIn = authCubit.supportsSocialProvider(NativeSocialProvider::google),
        .appleSignIn = authCubit.supportsSocialProvider(NativeSocialProvider::apple),
        .googleSignUp = authCubit.supportsSocialSignup(NativeSocialProvider::google),
        .appleSignUp = authCubit.supportsSocialSignup(NativeSocialProvider::apple),
        .desktopSocial = authCubit.desktopSocialAuth().isAvailable(),
    };
}

AuthUiState AuthViewModel::project(const AuthCubitState &state, const SocialAvailability &social) {
    AuthUiState ui;
    if (state.profileDataLoading || state.socialLoginProvider) {
        // An error raised meanwhile shows once the load has ended.
        ui.status = AuthStatus::loading;
    } else if (state.signInError.isNotEmpty()) {
        // An error outranks success: a signed-in user with a raised signInError gets
        // AuthStatus::error while isLoggedIn stays true.
        ui.status = AuthStatus::error;
        ui.errorMessage = state.signInError.value();
        ui.errorTime = state.signInError.time();
    } else {
        ui.status = state.loggedIn ? AuthStatus::success : AuthStatus::idle;
    }

    // Only the session in use names the user, whatever profile was loaded before.
    if (state.signInResponse && state.signInResponse->user) {
        const User &user = *state.signInResponse->user;
        ui.email = user.email;
        ui.firstName = user.firstname;
        ui.lastName = user.lastname;
    }

    ui.isLoggedIn = state.loggedIn;
    ui.isInitialized = state.initialized;
    ui.isRegistering = state.registerInProgress;
    ui.isProfileLoading = state.profileDataLoading;
    if (state.registerError.isNotEmpty()) {
        ui.registerErrorMessage = state.registerError.value();
        ui.registerErrorTime = state.registerError.time();
    }
    ui.registerSucceeded = state.registerSuccess.value();
    ui.googleSignInAvailable = social.googleSignIn;
    ui.appleSignInAvailable = social.appleSignIn;
    ui.googleSignUpAvailable = social.googleSignUp;
    ui.appleSignUpAvailable = social.appleSignUp;
    ui.desktopSocialAvailable = social.desktopSocial;
    ui.socialProvider = state.socialLoginProvider;
    // The time is copied only while the notice is raised; otherwise it stays none and a screen has
    // nothing to react to.
    if (state.socialAccountExists.value()) {
        ui.socialAccountExistsTime = state.socialAccountExists.time();
    }
    // The value is the provider itself, so its presence raises the notice, and time and provider
    // are set together or not at all.
    if (state.socialAccountNotFound.value()) {
        ui.socialAccountNotFoundTime = state.socialAccountNotFound.time();
        ui.socialAccountNotFoundProvider = state.socialAccountNotFound.value();
    }
    return ui;
}

AuthUiState AuthViewModel::project(const AuthCubitState &state) {
    return project(state, SocialAvailability{});
}

void AuthViewModel::onAuthStateChanged(const AuthCubitState &state) {
    emit(project(state, socialAvailabilityOf(*authCubit_)));
}

runtime::Task<void> AuthViewModel::login(QString email, QString password) {
    // The cubit's own task is returned without being awaited here, so a failure inside it reaches
    // whoever awaits the login.
    return authCubit_->onLoginPressed(std::move(email), std::move(password));
}

runtime::Task<void> AuthViewModel::registerAccount(QString email, QString password, bool termsAccepted) {
    return authCubit_->onRegisterPressed(std::move(email), std::move(password), termsAccepted);
}

runtime::Task<std::optional<QString>> AuthViewModel::resetPassword(QString email) {
    return authCubit_->resetPassword(std::move(email));
}

void AuthViewModel::onRegisterScreenClosed() {
    authCubit_->onRegisterScreenClosed();
}

void AuthViewModel::close() {
    // The listener holds a bare `this` and ends in emit, so it is cut off before the base class
    // closes.
    subscription_.cancel();
    StateHolder::close();
}

} // namespace velmor
