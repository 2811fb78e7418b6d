/*
 * Resets the navigation stack before calling one process-wide, replaceable opener, because
 * replaceAll() would discard whatever the opener had already pushed; with none set, the return
 * route stays alone.
 */
#include "navigation/email_sign_in.h"

#include "navigation/navigator.h"

namespace velmor {

namespace {

EmailStepOpener &emailStepOpener() {
    static EmailStepOpener opener;
    return opener;
}

} // namespace

void setEmailStepOpener(EmailStepOpener opener) {
    emailStepOpener() = std::move(opener);
}

void openConfirmEmailSignIn(Navigator &navigator, const QString &email, const QString &returnRoute) {
    navigator.replaceAll(returnRoute);
    if (const auto &open = emailStepOpener()) {
        open(navigator, email);
    }
}

} // namespace velmor
