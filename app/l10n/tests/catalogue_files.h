#pragma once

// The catalogue's JSON files as the tests read them at run time, and the rules that hold across
// every group of them: a translation that is the English text unchanged, link markup that differs
// from the English text's, and directional isolates outside the keys that need them. Each check
// returns one readable line per fault, so a test shows every fault at once.

#include <QByteArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <map>
#include <utility>
#include <vector>

namespace velmor::testing {

// One folder of the catalogue: en.json defines the keys, the other eight files translate them
// (zh_Hant only where it differs from zh).
struct CatalogueGroup {
    QString name;                                // the subfolder, or "(root)" for the catalogue folder itself
    QJsonObject english;                         // key -> {"text" | "forms" | "cases", "params", ...}
    std::map<QString, QJsonObject> translations; // stem -> key -> text, or {"forms" | "cases": {...}}
    QString sameAsEnglish;                       // the text of same_as_english.txt, empty when there is none
};

inline const QStringList kTranslatedStems = {"ar", "de", "es", "fr", "ja", "pl", "zh", "zh_Hant"};

// Builds a group from the files' contents (stem -> JSON); a file that does not parse fails the
// calling test through `problems`.
CatalogueGroup groupFromJson(const QString &name, const std::map<QString, QByteArray> &files,
                             const QString &sameAsEnglish, QStringList *problems);

// The catalogue folder and each of its direct subfolders, in name order.
std::vector<CatalogueGroup> readCatalogueGroups(const QString &directory, QStringList *problems);

// The texts of one entry: ("", text) for a text, (form or case, text) for each form or case.
std::vector<std::pair<QString, QString>> textsOf(const QJsonValue &entry);

// Translations equal to the English text (each form against the English form of that name, or
// "other" when English has none), except those listed in the group's same_as_english.txt
// ("key" for every locale or "key stem" for one; "#" starts a comment). A listed key the group
// does not define, an unknown stem and a listing no text needs are faults too.
QStringList textsSameAsEnglish(const CatalogueGroup &group);

// Texts whose <tag> ... </tag> markup differs from the English text's: the same tags in the same
// order, each opened before it is closed, and none in a text whose English text has none.
QStringList markupMismatches(const CatalogueGroup &group);

// Arabic texts of `isolatedKeys` must wrap every placeholder in U+2068 ... U+2069; no other text
// of any locale may hold either character. Every key of `isolatedKeys` must exist in some group.
QStringList isolateMismatches(const std::vector<CatalogueGroup> &groups, const QSet<QString> &isolatedKeys);

} // namespace velmor::testing
