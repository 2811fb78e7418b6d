/*
 * Replaces character references by the characters they stand for, in one pass from left to right.
 * Text before the first "&" is copied whole; from there an "&" followed by "#" is read as a
 * number, and any other "&" as a name to be found in a sorted table. Where no reference is
 * recognised, just the "&" is copied and scanning resumes at the next character, so the rest comes
 * out as ordinary text. Decoded output is not scanned again: "&amp;lt;" gives "&lt;", not "<".
 */
#include "ui/common/html_entities.h"

#include <QLatin1String>

#include <algorithm>
#include <array>
#include <optional>

namespace velmor {

namespace {

struct HtmlEntity {
    const char *name;
    const char16_t *value;
};

#include "ui/common/html_entity_table.inc"

// The longest name of the set (without ";").
constexpr qsizetype kLongestName = 32;

// The binary search relies on the table being sorted by this same case-sensitive comparison; an
// entry out of order could be missed. A key carries its ";" when the text has one, so a name with
// and without it are separate entries. The view returned points at the table's own characters.
std::optional<QStringView> lookup(QStringView name) {
    const auto *end = std::end(kHtmlEntities);
    const auto *it =
        std::lower_bound(std::begin(kHtmlEntities), end, name, [](const HtmlEntity &entry, QStringView key) {
            return QLatin1String(entry.name).compare(key, Qt::CaseSensitive) < 0;
        });
    if (it == end || QLatin1String(it->name).compare(name, Qt::CaseSensitive) != 0) {
        return std::nullopt;
    }
    return QStringView(it->value);
}

// Code points 0x80-0x9F as Windows-1252 reads them; 0 where it has none (kept as they are).
constexpr std::array<char32_t, 32> kWindows1252{
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// For example 0x80 reads slot 0 and gives U+20AC, while 0x81 finds 0 in slot 1 and stays U+0081.
char32_t numericReference(char32_t value) {
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0xFFFD;
    }
    if (value >= 0x80 && value <= 0x9F && kWindows1252[value - 0x80] != 0) {
        return kWindows1252[value - 0x80];
    }
    return value;
}

// Gives -1 for anything but an ASCII digit of the base, which is what ends the digit loop of the
// decoder.
int digitValue(QChar c, bool hex) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') {
        return u - u'0';
    }
    if (hex && u >= u'a' && u <= u'f') {
        return u - u'a' + 10;
    }
    if (hex && u >= u'A' && u <= u'F') {
        return u - u'A' + 10;
    }
    return -1;
}

bool isAsciiAlnum(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
}

} // namespace

QString decodeHtmlEntities(QStringView text) {
    const qsizetype ampersand = text.indexOf(QLatin1Char('&'));
    if (ampersand < 0) {
        return text.toString();
    }
    QString out;
    out.reserve(text.size());
    out.append(text.first(ampersand));
    const qsizetype n = text.size();
    qsizetype i = ampersand;
    while (i < n) {
        if (text[i] != QLatin1Char('&')) {
            out.append(text[i]);
            ++i;
            continue;
        }
        if (i + 1 < n && text[i + 1] == QLatin1Char('#')) {
            qsizetype j = i + 2;
            const bool hex = j < n && (text[j] == QLatin1Char('x') || text[j] == QLatin1Char('X'));
            if (hex) {
                ++j;
            }
            const qsizetype digits = j;
            // Capping at 0x110000 after each digit keeps the next step within 32 bits (0x110000 *
            // 16 + 15 fits). Without the cap a long run of digits could wrap round to a valid code
            // point; with it the result is U+FFFD.
            char32_t value = 0;
            for (int digit; j < n && (digit = digitValue(text[j], hex)) >= 0; ++j) {
                // Past the last code point the exact value no longer matters.
                value = std::min<char32_t>(value * (hex ? 16 : 10) + digit, 0x110000);
            }
            // No digit followed, as in "&#;" or "&#xg": the "&" stays, and "#" and the rest are
            // copied by the next rounds.
            if (j == digits) {
                out.append(text[i]);
                ++i;
                continue;
            }
            if (j < n && text[j] == QLatin1Char(';')) {
                ++j;
            }
            const char32_t codePoint = numericReference(value);
            out.append(QStringView(QChar::fromUcs4(codePoint)));
            i = j;
            continue;
        }
        qsizetype run = 0;
        while (run < kLongestName && i + 1 + run < n && isAsciiAlnum(text[i + 1 + run])) {
            ++run;
        }
        std::optional<QStringView> value;
        qsizetype consumed = 0;
        // The whole run with its ";" goes first, then ever shorter prefixes without it. In
        // "&notit;" the run is 5: "notit;", "notit" and "noti" fail, "not" matches, and i moves on
        // by 1 + 3, leaving "it;" as text.
        if (run > 0 && i + 1 + run < n && text[i + 1 + run] == QLatin1Char(';')) {
            value = lookup(text.sliced(i + 1, run + 1));
            consumed = run + 1;
        }
        // Only the legacy names match without ";", so shorter prefixes are tried without it.
        for (qsizetype length = run; !value && length >= 2; --length) {
            value = lookup(text.sliced(i + 1, length));
            consumed = length;
        }
        if (!value) {
            out.append(text[i]);
            ++i;
            continue;
        }
        out.append(*value);
        i += 1 + consumed;
    }
    return out;
}

int htmlEntityCount() {
    return kHtmlEntityCount;
}

} // namespace velmor
