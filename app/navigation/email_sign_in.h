#pragma once

#include <QString>

#include <functional>

namespace velmor {

class Navigator;

// The e-mail confirmation sign-in: the stack becomes `returnRoute`, then the e-mail step opens
// for `email` in sign-in mode.
void openConfirmEmailSignIn(Navigator &navigator, const QString &email, const QString &returnRoute);
// Opens the e-mail step over the navigator (the sign-in screens plug theirs in). Until then it
// opens nothing.
using EmailStepOpener = std::function<void(Navigator &, const QString &email)>;
void setEmailStepOpener(EmailStepOpener opener);

} // namespace velmor
