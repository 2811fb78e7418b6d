#include "design/typography.h"

#include <QFontDatabase>

namespace velmor::design {

namespace {

const QString kBrandFace = QStringLiteral("Avenir");
const QString kBrandFallback = QStringLiteral("Manrope");
const QString kMono = QStringLiteral("JetBrains Mono");

QFont::Weight qtWeight(FontWeight weight) { return QFont::Weight(int(weight)); }

} // namespace

QStringList VelmorTypography::brandFamilies() {
    // Arabic is named: the desktop's first choice for it is often a sans serif that only covers it
    // in part. CJK comes from the system's fallback (Noto Sans CJK), in the forms of the desktop's
    // language.
    QStringList families{kBrandFace, kBrandFallback, QStringLiteral("Noto Sans Arabic")};
    families << QStringLiteral("Noto Sans");
    const QString system = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    if (!system.isEmpty() && !families.contains(system)) {
        families.append(system);
    }
    return families;
}

QString VelmorTypography::monoFamily() { return kMono; }

QFont VelmorTypography::font(TypeSize size, FontWeight weight) {
    QFont font;
    font.setFamilies(brandFamilies());
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(int(size));
    font.setWeight(qtWeight(weight));
    return font;
}

QFont VelmorTypography::mono(int size, FontWeight weight) {
    QFont font;
    const QString system = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    font.setFamilies(system.isEmpty() || system == kMono ? QStringList{kMono} : QStringList{kMono, system});
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPixelSize(size);
    font.setWeight(qtWeight(weight));
    return font;
}

} // namespace velmor::design
