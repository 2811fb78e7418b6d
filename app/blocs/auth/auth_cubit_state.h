#pragma once

#include "repository/models/account_models.h"
#include "runtime/timed_value.h"

#include <QString>

#include <optional>
#include <set>

namespace velmor {

enum class NativeSocialProvider { google, apple };

// The account state of one environment session. Compared by value over every field; the
// one-shot signals are timed values, so the same message raised again is a new state.
struct AuthCubitState {
    std::optional<SignInResponse> signInResponse;
    std::optional<ClientDetailsResponse> clientDetails;
    bool loggedIn = false;
    bool initialized = false;
    bool profileDataLoading = false;
    bool registerInProgress = false;
    std::optional<NativeSocialProvider> socialLoginProvider;
    std::set<NativeSocialProvider> socialSignupUnavailable;
    runtime::TimedBool socialAccountExists{false};
    runtime::TimedValue<std::optional<NativeSocialProvider>> socialAccountNotFound{std::nullopt};
    // A message token or text; empty means no error.
    runtime::TimedString signInError{QString()};
    std::optional<runtime::TimedString> profileDataError;
    runtime::TimedString registerError{QString()};
    runtime::TimedBool registerSuccess{false};
    std::optional<QString> emailToConfirm;

    // The arguments of copyWith: an absent one keeps its field. The four fields that can be
    // emptied again are emptied only through their clear flags, which win over a value.
    struct Changes {
        std::optional<SignInResponse> signInResponse;
        std::optional<ClientDetailsResponse> clientDetails;
        std::optional<bool> loggedIn;
        std::optional<bool> initialized;
        std::optional<bool> profileDataLoading;
        std::optional<bool> registerInProgress;
        std::optional<NativeSocialProvider> socialLoginProvider;
        std::optional<std::set<NativeSocialProvider>> socialSignupUnavailable;
        std::optional<runtime::TimedBool> socialAccountExists;
        std::optional<runtime::TimedValue<std::optional<NativeSocialProvider>>> socialAccountNotFound;
        std::optional<runtime::TimedString> signInError;
        std::optional<runtime::TimedString> profileDataError;
        std::optional<runtime::TimedString> registerError;
        std::optional<runtime::TimedBool> registerSuccess;
        std::optional<QString> emailToConfirm;
        bool clearSignInResponse = false;
        bool clearClientDetails = false;
        bool clearSocialLoginProvider = false;
        bool clearEmailToConfirm = false;
    };

    // Signed out, not initialised; the timed fields stamped now.
    static AuthCubitState initial() { return {}; }

    AuthCubitState copyWith(const Changes &changes) const;

    friend bool operator==(const AuthCubitState &, const AuthCubitState &) = default;
};

} // namespace velmor
