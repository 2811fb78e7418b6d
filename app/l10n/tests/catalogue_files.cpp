/*
 * Loads each catalogue folder as a group, one English JSON object plus translations by stem, then
 * checks the texts of those groups. Loading problems go into the caller's list, while each rule
 * returns its own list of faults. Every rule flattens entries to (form, text) pairs through
 * textsOf, and the two that compare with English then pick the matching English text through
 * englishFor. The rules only read the groups, so they can run in any order once loading is done.
 */
#include "catalogue_files.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>

#include <algorithm>

namespace velmor::testing {

namespace {

const QChar kFirstStrongIsolate(0x2068);
const QChar kPopDirectionalIsolate(0x2069);

// Group g, stem pl, key apps and form few give "g/pl apps[few]"; a plain text has an empty form
// and gives "g/de title". The tests match on this shape.
QString where(const CatalogueGroup &group, const QString &stem, const QString &key, const QString &form) {
    QString text = group.name + u'/' + stem + u' ' + key;
    if (!form.isEmpty()) {
        text += u'[' + form + u']';
    }
    return text;
}

// The English text that a translated form is compared with.
QString englishFor(const QJsonValue &english, const QString &form) {
    QString other;
    for (const auto &[name, text] : textsOf(english)) {
        if (name == form) {
            return text;
        }
        // The "other" text is only remembered here, because a later name may still match: "two"
        // sorts after "other". With English forms "one" and "other", the form "few" ends up with
        // the "other" text. Without either match the result is an empty string.
        if (name == QLatin1String("other")) {
            other = text;
        }
    }
    return other;
}

struct Exception {
    QString key;
    QString stem; // empty: every locale
    int line = 0;
    // Set once a text relies on this listing; textsSameAsEnglish reports the listings that stay
    // false.
    bool used = false;
};

// A rejected line adds one fault and yields no Exception, so it is not reported a second time as a
// listing no text needs.
std::vector<Exception> parseExceptions(const CatalogueGroup &group, QStringList *faults) {
    std::vector<Exception> out;
    const QStringList lines = group.sameAsEnglish.split(u'\n');
    for (int i = 0; i < lines.size(); ++i) {
        // "title de  # term of art" becomes "title de". Blank and comment-only lines become empty
        // and are skipped, but they still count in i, so reported line numbers match the file.
        const QString content = lines[i].section(u'#', 0, 0).trimmed();
        if (content.isEmpty()) {
            continue;
        }
        const QStringList words = content.split(QRegularExpression(QStringLiteral("\\s+")));
        const QString at = QStringLiteral("%1/same_as_english.txt:%2").arg(group.name).arg(i + 1);
        if (words.size() > 2) {
            *faults << at + QStringLiteral(": write \"key\" or \"key stem\"");
            continue;
        }
        if (!group.english.contains(words[0])) {
            *faults << at + QStringLiteral(": %1 is not a key of this group").arg(words[0]);
            continue;
        }
        if (words.size() == 2 && !kTranslatedStems.contains(words[1])) {
            *faults << at + QStringLiteral(": %1 is not a translated locale").arg(words[1]);
            continue;
        }
        // value(1) gives an empty string when the line holds one word, which is the mark for every
        // locale.
        out.push_back({words[0], words.value(1), i + 1});
    }
    return out;
}

// Keeps the order of the text and any repeats; the tag comparison needs the order and the isolate
// count needs the repeats. Group 0 is the whole match.
QStringList capturesOf(const QRegularExpression &pattern, const QString &text, int group) {
    QStringList out;
    for (auto it = pattern.globalMatch(text); it.hasNext();) {
        out << it.next().captured(group);
    }
    return out;
}

// The tags of a text in order, each as "<name>" or "</name>".
QStringList tagsOf(const QString &text) {
    // Only bare tags match, so "<br/>" or a tag with attributes is treated as ordinary text.
    static const QRegularExpression tag(QStringLiteral("<(/?)([A-Za-z][A-Za-z0-9_]*)>"));
    return capturesOf(tag, text, 0);
}

// Keeps a stack of open tags. "<b>" without its first character and "</b>" without its first two
// both leave "b>", so they compare directly. The isEmpty test must come before takeLast, which
// needs a non-empty list.
bool balanced(const QStringList &tags) {
    QStringList open;
    for (const auto &tag : tags) {
        if (!tag.startsWith(QLatin1String("</"))) {
            open << tag.mid(1);
        } else if (open.isEmpty() || open.takeLast() != tag.mid(2)) {
            return false;
        }
    }
    return open.isEmpty();
}

// Returns the names without braces, one for each occurrence.
QStringList placeholdersOf(const QString &text) {
    static const QRegularExpression placeholder(QStringLiteral("\\{([A-Za-z_][A-Za-z0-9_]*)\\}"));
    return capturesOf(placeholder, text, 1);
}

} // namespace

CatalogueGroup groupFromJson(const QString &name, const std::map<QString, QByteArray> &files,
                             const QString &sameAsEnglish, QStringList *problems) {
    CatalogueGroup group;
    group.name = name;
    group.sameAsEnglish = sameAsEnglish;
    for (const auto &[stem, content] : files) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(content, &error);
        // Valid JSON whose top level is not an object is rejected too. The remaining files still
        // load, so a group can come back without its English object or without some locale.
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            *problems << QStringLiteral("%1/%2.json does not parse: %3").arg(name, stem, error.errorString());
            continue;
        }
        if (stem == QLatin1String("en")) {
            group.english = document.object();
        } else {
            group.translations[stem] = document.object();
        }
    }
    return group;
}

std::vector<CatalogueGroup> readCatalogueGroups(const QString &directory, QStringList *problems) {
    const QDir root(directory);
    // The catalogue folder itself holds a group as well, and entryList names only its subfolders,
    // so it is added first by hand.
    std::vector<std::pair<QString, QString>> folders{{QStringLiteral("(root)"), directory}};
    for (const auto &sub : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        folders.emplace_back(sub, root.filePath(sub));
    }
    std::vector<CatalogueGroup> groups;
    for (const auto &[name, folder] : folders) {
        std::map<QString, QByteArray> files;
        for (const QString &stem : QStringList{"en"} + kTranslatedStems) {
            QFile file(QDir(folder).filePath(stem + QStringLiteral(".json")));
            // Each folder needs en.json and a file for every translated stem; an absent one is a
            // problem, yet the group is still built from the rest.
            if (!file.open(QIODevice::ReadOnly)) {
                *problems << QStringLiteral("cannot read %1").arg(file.fileName());
                continue;
            }
            files[stem] = file.readAll();
        }
        QString exceptions;
        // This list is optional: when it cannot be opened, the text stays empty and the group has
        // no exceptions.
        if (QFile list(QDir(folder).filePath(QStringLiteral("same_as_english.txt"))); list.open(QIODevice::ReadOnly)) {
            exceptions = QString::fromUtf8(list.readAll());
        }
        groups.push_back(groupFromJson(name, files, exceptions, problems));
    }
    return groups;
}

std::vector<std::pair<QString, QString>> textsOf(const QJsonValue &entry) {
    if (entry.isString()) {
        return {{QString(), entry.toString()}};
    }
    const QJsonObject object = entry.toObject();
    if (object.contains(QLatin1String("text"))) {
        return {{QString(), object.value(QLatin1String("text")).toString()}};
    }
    // An object with neither "forms" nor "cases", or a missing entry, gives an empty object here
    // and so no texts at all.
    const QJsonObject variants = object.contains(QLatin1String("forms"))
                                     ? object.value(QLatin1String("forms")).toObject()
                                     : object.value(QLatin1String("cases")).toObject();
    std::vector<std::pair<QString, QString>> out;
    for (auto it = variants.begin(); it != variants.end(); ++it) {
        out.emplace_back(it.key(), it.value().toString());
    }
    return out;
}

QStringList textsSameAsEnglish(const CatalogueGroup &group) {
    QStringList faults;
    std::vector<Exception> exceptions = parseExceptions(group, &faults);
    for (const auto &[stem, texts] : group.translations) {
        for (auto entry = texts.begin(); entry != texts.end(); ++entry) {
            const QString &key = entry.key();
            for (const auto &[form, text] : textsOf(entry.value())) {
                if (text != englishFor(group.english.value(key), form)) {
                    continue;
                }
                // The first matching listing takes the credit. If "title" stands before "title
                // de", the second is never marked and is reported below as unneeded.
                auto listed = std::find_if(exceptions.begin(), exceptions.end(), [&](const Exception &e) {
                    return e.key == key && (e.stem.isEmpty() || e.stem == stem);
                });
                if (listed != exceptions.end()) {
                    listed->used = true;
                } else {
                    faults << where(group, stem, key, form) + QStringLiteral(" is the English text: \"%1\"").arg(text);
                }
            }
        }
    }
    // Must follow the loop over all translations, since any locale may be the one that uses a
    // listing.
    for (const auto &exception : exceptions) {
        if (!exception.used) {
            faults << QStringLiteral("%1/same_as_english.txt:%2: no text of %3 %4 equals the English one")
                          .arg(group.name)
                          .arg(exception.line)
                          .arg(exception.key,
                               exception.stem.isEmpty() ? QStringLiteral("in any locale") : exception.stem);
        }
    }
    return faults;
}

QStringList markupMismatches(const CatalogueGroup &group) {
    QStringList faults;
    // Balance is checked for English alone: a translation with the same tag list as a balanced
    // English text is balanced as well.
    for (auto entry = group.english.begin(); entry != group.english.end(); ++entry) {
        for (const auto &[form, text] : textsOf(entry.value())) {
            if (!balanced(tagsOf(text))) {
                faults << where(group, QStringLiteral("en"), entry.key(), form) +
                              QStringLiteral(" has unbalanced markup");
            }
        }
    }
    for (const auto &[stem, texts] : group.translations) {
        for (auto entry = texts.begin(); entry != texts.end(); ++entry) {
            for (const auto &[form, text] : textsOf(entry.value())) {
                const QStringList expected = tagsOf(englishFor(group.english.value(entry.key()), form));
                const QStringList tags = tagsOf(text);
                // Comparing whole lists catches a lost, added, renamed or reordered tag in one
                // step.
                if (tags != expected) {
                    faults << where(group, stem, entry.key(), form) +
                                  QStringLiteral(" has the tags %1 where English has %2")
                                      .arg(tags.join(u' '),
                                           expected.isEmpty() ? QStringLiteral("none") : expected.join(u' '));
                }
            }
        }
    }
    return faults;
}

QStringList isolateMismatches(const std::vector<CatalogueGroup> &groups, const QSet<QString> &isolatedKeys) {
    QStringList faults;
    QSet<QString> found;
    for (const auto &group : groups) {
        for (const auto &[stem, texts] : group.translations) {
            for (auto entry = texts.begin(); entry != texts.end(); ++entry) {
                const bool isolated = stem == QLatin1String("ar") && isolatedKeys.contains(entry.key());
                for (const auto &[form, text] : textsOf(entry.value())) {
                    const QString at = where(group, stem, entry.key(), form);
                    const QStringList placeholders = placeholdersOf(text);
                    if (!isolated) {
                        if (text.contains(kFirstStrongIsolate) || text.contains(kPopDirectionalIsolate)) {
                            faults << at + QStringLiteral(" holds a directional isolate it must not have");
                        }
                        continue;
                    }
                    // Recorded before the wrapping is checked, so a badly wrapped text is not also
                    // reported as missing.
                    found.insert(entry.key());
                    // The counts catch stray or one-sided isolates, and the loop below catches
                    // isolates in the wrong place. One placeholder with one U+2068 but no U+2069
                    // fails as 0 is not 1. A listed text without placeholders fails too.
                    bool wrapped = !placeholders.isEmpty() && text.count(kFirstStrongIsolate) == placeholders.size() &&
                                   text.count(kPopDirectionalIsolate) == placeholders.size();
                    for (const auto &name : placeholders) {
                        wrapped =
                            wrapped && text.contains(kFirstStrongIsolate + u'{' + name + u'}' + kPopDirectionalIsolate);
                    }
                    if (!wrapped) {
                        faults << at + QStringLiteral(" must wrap each placeholder in U+2068 ... U+2069");
                    }
                }
            }
        }
    }
    for (const auto &key : isolatedKeys) {
        if (!found.contains(key)) {
            faults << QStringLiteral("no Arabic text of %1 was found").arg(key);
        }
    }
    // QSet has no fixed iteration order, so sorting keeps the report the same from run to run.
    faults.sort();
    return faults;
}

} // namespace velmor::testing
