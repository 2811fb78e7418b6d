#pragma once

#include <QChar>
#include <QString>

namespace velmor {

// First strong isolate and pop directional isolate: the text between them takes its own
// direction and cannot reorder what stands around it.
inline constexpr char16_t kFirstStrongIsolate = u'\u2068';
inline constexpr char16_t kPopDirectionalIsolate = u'\u2069';
// Left-to-right isolate: as the first strong isolate, with its direction given.
inline constexpr char16_t kLeftToRightIsolate = u'\u2066';

// A text another device or person chose (a device name), as this one shows it: every format
// character (bidi overrides, embeddings and isolates, marks, joiners, tags) removed, so none can
// make it read as something else, and the rest isolated from the text around it. Empty when
// nothing is left.
inline QString isolatedOutsideText(const QString &text) {
    QString kept;
    kept.reserve(text.size() + 2);
    kept.append(QChar(kFirstStrongIsolate));
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar unit = text.at(i);
        char32_t point = unit.unicode();
        qsizetype width = 1;
        if (unit.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            point = QChar::surrogateToUcs4(unit, text.at(i + 1));
            width = 2;
        }
        if (QChar::category(point) != QChar::Other_Format) {
            kept.append(text.mid(i, width));
        }
        i += width - 1;
    }
    if (kept.size() == 1) {
        return {};
    }
    kept.append(QChar(kPopDirectionalIsolate));
    return kept;
}

} // namespace velmor
