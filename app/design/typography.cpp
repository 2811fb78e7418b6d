#include "design/typography.h"

#include "design/typography_language.h"

#include "l10n/app_localizations.h"

#include <QApplication>
#include <QFontDatabase>
#include <QWidget>

namespace velmor::design {

namespace {

const QString kBrandFace = QStringLiteral("Avenir");
const QString kBrandFallback = QStringLiteral("Manrope");
const QString kArabicFace = QStringLiteral("Noto Sans Arabic");
const QString kLatinFace = QStringLiteral("Noto Sans");
const QString kMono = QStringLiteral("JetBrains Mono");

QFont::Weight qtWeight(FontWeight weight) {
    return QFont::Weight(int(weight));
}

// The Noto face that writes the language of `localeName` when the brand faces cannot; none for
// languages in Latin letters.
QString scriptFace(const QString &localeName) {
    const QString language = localeName.section(QLatin1Char('_'), 0, 0);
    if (language == QLatin1String("ar")) {
        return kArabicFace;
    }
    if (language == QLatin1String("ja")) {
        return QStringLiteral("Noto Sans CJK JP");
    }
    if (language == QLatin1String("zh")) {
        return localeName.contains(QLatin1String("Hant")) ? QStringLiteral("Noto Sans CJK TC")
                                                          : QStringLiteral("Noto Sans CJK SC");
    }
    return {};
}

QString shownLocaleName() {
    const auto catalogue = AppLocalizations::maybeOf();
    return catalogue ? catalogue->localeName() : QString();
}

// The brand's lists of every language: a font naming one of them is the brand's.
QList<QStringList> brandLists() {
    QList<QStringList> lists;
    for (const char *locale : {"en", "ar", "ja", "zh", "zh_Hant"}) {
        lists << brandFamiliesFor(QString::fromLatin1(locale));
    }
    return lists;
}

} // namespace

QStringList VelmorTypography::brandFamilies() {
    return brandFamiliesFor(shownLocaleName());
}

QStringList brandFamiliesFor(const QString &localeName) {
    // Each face is taken at the nearest weight it is made in, per glyph run: Manrope
    // is made in every weight, the Noto faces of Arabic and CJK only in a few, so a Latin word
    // from Manrope beside them is lighter or heavier than its label. Their script's face goes
    // first, and its Latin letters (Noto Sans's for Arabic, made in the same weights) draw the
    // Latin words. Arabic is named in every language: the desktop's first choice for it is
    // often a sans serif that only covers it in part.
    QStringList families;
    const QString script = scriptFace(localeName);
    if (!script.isEmpty()) {
        families << script;
        if (script == kArabicFace) {
            families << kLatinFace;
        }
    }
    for (const QString &family : {kBrandFace, kBrandFallback, kArabicFace, kLatinFace}) {
        if (!families.contains(family)) {
            families << family;
        }
    }
    const QString system = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    if (!system.isEmpty() && !families.contains(system)) {
        families.append(system);
    }
    return families;
}

QString VelmorTypography::monoFamily() {
    return kMono;
}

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

void followLanguage() {
    if (qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr) {
        return;
    }
    const QStringList shown = VelmorTypography::brandFamilies();
    const QList<QStringList> brand = brandLists();
    const QStringList applied = QApplication::font().families();
    if (applied != shown && brand.contains(applied)) {
        QFont font = QApplication::font();
        font.setFamilies(shown);
        QApplication::setFont(font);
    }
    for (QWidget *widget : QApplication::allWidgets()) {
        const QStringList families = widget->font().families();
        if (families == shown || !brand.contains(families)) {
            continue;
        }
        if (widget->testAttribute(Qt::WA_SetFont)) {
            // A font of its own keeps its size and weight.
            QFont font = widget->font();
            font.setFamilies(shown);
            widget->setFont(font);
        } else {
            // An inherited font the style sheet styled keeps the old families until it is
            // inherited again.
            widget->setFont(QFont());
        }
    }
}

} // namespace velmor::design
