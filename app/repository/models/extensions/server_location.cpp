#include "repository/models/extensions/server_location.h"

#include <QRegularExpression>
#include <QStringList>

#include <string_view>

namespace velmor {

namespace {

// A decimal floating-point number as the label's numbers are written, also "NaN" and "Infinity".
bool isNumberPiece(const QString &piece) {
    // Most pieces are words: a number starts with a sign, a digit, a point, "N" or "I".
    const char16_t first = piece.isEmpty() ? u' ' : piece.front().unicode();
    if (!(first >= u'0' && first <= u'9') && std::u16string_view(u"+-.NI").find(first) == std::u16string_view::npos)
        return false;
    static const QRegularExpression number(
        QStringLiteral("^[+-]?(NaN|Infinity|([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][+-]?[0-9]+)?)$"));
    return number.match(piece).hasMatch();
}

} // namespace

QString shortServerName(const ServerLocation &location) {
    if (!location.locLabel)
        return {};
    // Empty pieces (several spaces in a row) take no part in the count or the result.
    QStringList words;
    for (const QString &piece : location.locLabel->split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (!isNumberPiece(piece))
            words << piece;
    }
    if (words.size() <= 2)
        return words.join(QString());
    QString result;
    for (const QString &word : words) {
        const char32_t first = word.toUcs4().value(0);
        result += QString::fromUcs4(&first, 1).toUpper();
    }
    return result;
}

} // namespace velmor
