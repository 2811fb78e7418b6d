#include "core/viewmodels/auth_viewmodel.h"

#include "blocs/auth/auth_cubit.h"

namespace velmor {

AuthViewModel::AuthViewModel(std::shared_ptr<AuthCubit> authCubit)
    : StateHolder(AuthUiState{}), authCubit_(std::move(authCubit)) {
    onAuthStateChanged(authCubit_->state());
    subscription_ = authCubit_->listen([this](const AuthCubitState &state) { onAuthStateChanged(state); });
}

AuthViewModel::~AuthViewModel() = default;

AuthUiState AuthViewModel::project(const AuthCubitState &state) {
    AuthUiState ui;
    if (state.profileDataLoading || state.socialLoginProvider) {
        // An error raised meanwhile shows once the load has ended.
        ui.status = AuthStatus::loading;
    } else if (state.signInError.isNotEmpty()) {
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
    // The social sign-in fields stay at their first values until social sign-in is offered.
    return ui;
}

void AuthViewModel::onAuthStateChanged(const AuthCubitState &state) {
    emit(project(state));
}

runtime::Task<void> AuthViewModel::login(QString email, QString password) {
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
    subscription_.cancel();
    StateHolder::close();
}

} // namespace velmor
