/*
 * Builds the next account state from a copy of the current one plus a set of optional changes,
 * leaving the original untouched.
 */
#include "blocs/auth/auth_cubit_state.h"

namespace velmor {

namespace {
// Presence decides, not the value: a change holding false or an empty string is still applied.
template<typename T>
void take(T &field, const std::optional<T> &change) {
    if (change) {
        field = *change;
    }
}
} // namespace

AuthCubitState AuthCubitState::copyWith(const Changes &changes) const {
    AuthCubitState next = *this;
    take(next.loggedIn, changes.loggedIn);
    take(next.initialized, changes.initialized);
    take(next.profileDataLoading, changes.profileDataLoading);
    take(next.registerInProgress, changes.registerInProgress);
    // Replaces the whole set; providers are not merged.
    take(next.socialSignupUnavailable, changes.socialSignupUnavailable);
    take(next.socialAccountExists, changes.socialAccountExists);
    // The outer optional means "no change", the inner one "no provider", so a change can set the
    // field to none.
    take(next.socialAccountNotFound, changes.socialAccountNotFound);
    take(next.signInError, changes.signInError);
    take(next.registerError, changes.registerError);
    take(next.registerSuccess, changes.registerSuccess);
    // The field is itself optional, so take cannot deduce one type for both. It has no clear flag:
    // once set, copyWith can replace it but not empty it.
    if (changes.profileDataError) {
        next.profileDataError = changes.profileDataError;
    }

    // The clear flags win over a value given with them.
    if (changes.clearSignInResponse) {
        next.signInResponse.reset();
    } else if (changes.signInResponse) {
        next.signInResponse = changes.signInResponse;
    }
    if (changes.clearClientDetails) {
        next.clientDetails.reset();
    } else if (changes.clientDetails) {
        next.clientDetails = changes.clientDetails;
    }
    if (changes.clearSocialLoginProvider) {
        next.socialLoginProvider.reset();
    } else if (changes.socialLoginProvider) {
        next.socialLoginProvider = changes.socialLoginProvider;
    }
    if (changes.clearEmailToConfirm) {
        next.emailToConfirm.reset();
    } else if (changes.emailToConfirm) {
        next.emailToConfirm = changes.emailToConfirm;
    }
    return next;
}

} // namespace velmor
