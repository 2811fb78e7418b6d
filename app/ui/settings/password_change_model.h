#pragma once

// The rules of the change-password form: what is checked before anything is sent, and what a
// failed change tells the person. No widgets here.

#include <QString>

#include <exception>
#include <optional>

namespace velmor {

class AppLocalizations;

enum class PasswordFormProblem { currentMissing, newMissing, mismatch, rule };

// The first problem of the three fields, checked in the form's order; none when the change may
// be sent. Emptiness is judged on the trimmed text; everything else on the text as typed, which
// is what is sent (a password may begin or end with a blank).
std::optional<PasswordFormProblem> passwordFormProblem(const QString &current, const QString &next,
                                                       const QString &confirmation);
QString passwordFormProblemText(const AppLocalizations &catalogue, PasswordFormProblem problem);

// What a failed change shows: the backend's own explanation of a 403 or 422 when it gives one,
// else the catalogue's "Failed to update password".
QString passwordChangeFailureText(const AppLocalizations &catalogue, std::exception_ptr error);

} // namespace velmor
