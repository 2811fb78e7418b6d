/*
 * Checks the three password fields before a change is sent, and turns a form problem or a failed
 * request into one line of text for the person. The functions share no state: the form passes in
 * what was typed, or the exception it caught.
 */
#include "ui/settings/password_change_model.h"

#include "api/core/api.h"
#include "core/password_rule.h"
#include "l10n/app_localizations.h"

namespace velmor {

std::optional<PasswordFormProblem> passwordFormProblem(const QString &current, const QString &next,
                                                       const QString &confirmation) {
    if (current.trimmed().isEmpty()) {
        return PasswordFormProblem::currentMissing;
    }
    if (next.trimmed().isEmpty()) {
        return PasswordFormProblem::newMissing;
    }
    // Compared as typed, so "abc " against "abc" is a mismatch. An empty confirmation also ends
    // here, since it has no check of its own.
    if (next != confirmation) {
        return PasswordFormProblem::mismatch;
    }
    if (!meetsPasswordRule(next)) {
        return PasswordFormProblem::rule;
    }
    return std::nullopt;
}

QString passwordFormProblemText(const AppLocalizations &t, PasswordFormProblem problem) {
    switch (problem) {
    case PasswordFormProblem::currentMissing:
        return t.passwordCurrentRequired();
    case PasswordFormProblem::newMissing:
        return t.passwordNewRequired();
    case PasswordFormProblem::mismatch:
        return t.passwordMismatch();
    case PasswordFormProblem::rule:
        return t.passwordRuleError();
    }
    return t.passwordUpdateFailed();
}

QString passwordChangeFailureText(const AppLocalizations &t, std::exception_ptr error) {
    try {
        // A null pointer must not be rethrown; it skips the handlers and gets the general text.
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const ApiError &failure) {
        const int status = failure.statusCode();
        // A 403 without a message, or a 500 with one, falls through to the general text.
        if ((status == 403 || status == 422) && failure.message() && !failure.message()->isEmpty()) {
            return *failure.message();
        }
    } catch (...) {
    }
    return t.passwordUpdateFailed();
}

} // namespace velmor
