#pragma once

#include "ui/common/outside_text.h"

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

// `value` as one left-to-right run in text of either direction, its brackets and trailing
// punctuation included; the order around it is left alone.
inline QString ltrIsolated(const QString &value) {
    return QChar(kLeftToRightIsolate) + value + QChar(kPopDirectionalIsolate);
}

} // namespace velmor
