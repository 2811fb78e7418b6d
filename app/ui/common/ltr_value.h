#pragma once

#include <QString>
#include <Qt>

namespace velmor {

// The left-to-right mark that keeps a value such as an address, a speed or a ping in its own
// order inside right-to-left text.
inline constexpr char16_t kLeftToRightMark = u'\u200E';

// `value` prefixed with one left-to-right mark in right-to-left text; unchanged otherwise.
inline QString ltrValue(const QString &value, Qt::LayoutDirection direction) {
    return direction == Qt::RightToLeft ? QChar(kLeftToRightMark) + value : value;
}

} // namespace velmor
