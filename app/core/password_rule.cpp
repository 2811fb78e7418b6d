/*
 * Checks a new password by counting its code points, then searching it for a letter and a number.
 */
#include "core/password_rule.h"

#include <QRegularExpression>

namespace velmor {

namespace {
constexpr qsizetype kMinimumCodePoints = 12;

qsizetype codePointCount(const QString &text) {
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A surrogate pair is one code point.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            // Skips the low half: ten letters and two emoji count as 12, though size() is 14. A
            // lone surrogate still counts as one.
            ++i;
        }
        ++count;
    }
    return count;
}
} // namespace

bool meetsPasswordRule(const QString &password) {
    static const QRegularExpression letter(QStringLiteral("\\p{L}"), QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression number(QStringLiteral("\\p{N}"), QRegularExpression::UseUnicodePropertiesOption);
    return codePointCount(password) >= kMinimumCodePoints && password.contains(letter) && password.contains(number);
}

} // namespace velmor
