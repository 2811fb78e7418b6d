#pragma once

#include <QString>

namespace velmor {

// The first `limit` UTF-16 units of `text`, one fewer when the cut would split a surrogate
// pair: a cut text never ends in half a character.
inline QString cutAtCodePoint(const QString &text, qsizetype limit) {
    if (text.size() <= limit) {
        return text;
    }
    qsizetype length = limit;
    if (length > 0 && text.at(length - 1).isHighSurrogate() && text.at(length).isLowSurrogate()) {
        --length;
    }
    return text.left(length);
}

} // namespace velmor
