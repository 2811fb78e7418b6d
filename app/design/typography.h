#pragma once

// The type of the look: one scale of sizes in logical pixels, four weights, the brand family list
// and the monospaced style. Screens take every font from here, never a literal size.

#include <QFont>
#include <QStringList>

namespace velmor::design {

enum class TypeSize : int {
    caption = 11,       // pills, badges
    label = 12,         // small labels, environment badge
    bodySmall = 13,     // subtitles, guide texts
    body = 14,          // running text, the default
    bodyLarge = 15,     // dialog messages
    titleSmall = 16,    // status line, card names, button labels
    brand = 17,         // the product name beside the logo
    title = 18,         // message dialog titles
    titleLarge = 20,    // the header's product name, confirm titles
    headlineSmall = 22, // sheet titles
    headline = 24,      // panel titles, compact page titles
    display = 28,       // page titles
};

enum class FontWeight : int { regular = 400, medium = 500, semibold = 600, bold = 700 };

// The brand's letter spacing of running text and button labels, in logical pixels.
inline constexpr double kBrandLetterSpacing = 0.55;

class VelmorTypography {
public:
    // The brand's families in order of preference: the brand face, then Manrope; for the
    // scripts these lack, Noto Sans Arabic, Noto Sans and the desktop's sans serif. Han and kana
    // fall back to the system's Noto Sans CJK. Arabic, Chinese and Japanese put their script's
    // face first (brandFamiliesFor in typography_language.h): the language shown decides.
    static QStringList brandFamilies();
    static QString monoFamily();

    // A brand font of the scale.
    static QFont font(TypeSize size, FontWeight weight = FontWeight::regular);
    // The monospaced text style at `size` logical pixels, for codes, addresses, host names and
    // statistics.
    static QFont mono(int size, FontWeight weight = FontWeight::regular);
    static QFont mono(TypeSize size, FontWeight weight = FontWeight::regular) { return mono(int(size), weight); }
};

} // namespace velmor::design
