#include "config/stores/qsettings_preference_store.h"

#include "config/stores/platform_stores.h"

namespace velmor {

namespace {

// INI keeps no types, so each value carries its own: a flag is "bool:true" or "bool:false", a
// text is "text:" followed by the text. Anything else (a hand-edited entry) reads as neither.
const QString kBoolPrefix = QStringLiteral("bool:");
const QString kTextPrefix = QStringLiteral("text:");
const QString kTrue = QStringLiteral("true");
const QString kFalse = QStringLiteral("false");

QString escapeKey(const QString &key) {
    QString escaped;
    escaped.reserve(key.size());
    for (const QChar c : key) {
        if (c == QLatin1Char('%')) {
            escaped += QStringLiteral("%25");
        } else if (c == QLatin1Char('/')) {
            escaped += QStringLiteral("%2F");
        } else if (c == QLatin1Char('\\')) {
            escaped += QStringLiteral("%5C");
        } else {
            escaped += c;
        }
    }
    return escaped;
}

QString unescapeKey(const QString &stored) {
    QString key;
    key.reserve(stored.size());
    for (qsizetype i = 0; i < stored.size(); ++i) {
        if (stored[i] == QLatin1Char('%') && i + 2 < stored.size()) {
            const QStringView code = QStringView(stored).mid(i + 1, 2);
            if (code.compare(QLatin1String("25"), Qt::CaseInsensitive) == 0) {
                key += QLatin1Char('%');
                i += 2;
                continue;
            }
            if (code.compare(QLatin1String("2F"), Qt::CaseInsensitive) == 0) {
                key += QLatin1Char('/');
                i += 2;
                continue;
            }
            if (code.compare(QLatin1String("5C"), Qt::CaseInsensitive) == 0) {
                key += QLatin1Char('\\');
                i += 2;
                continue;
            }
        }
        key += stored[i];
    }
    return key;
}

} // namespace

QSettingsPreferenceStore::QSettingsPreferenceStore()
    : QSettingsPreferenceStore(QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("VelmorVPN"),
                                         QStringLiteral("velmorvpn"))
                                   .fileName()) {}

QSettingsPreferenceStore::QSettingsPreferenceStore(const QString &filePath)
    : path_(filePath),
      reader_(std::make_unique<QSettings>(filePath, QSettings::IniFormat)) {}

QSettingsPreferenceStore::~QSettingsPreferenceStore() = default;

std::optional<QString> QSettingsPreferenceStore::stored(const QString &key) const {
    if (key.isEmpty()) {
        return std::nullopt;
    }
    const QVariant value = reader_->value(escapeKey(key));
    // A hand-edited list ("a, b" without quotes) comes back as a QStringList: not ours.
    if (value.typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    return value.toString();
}

std::optional<bool> QSettingsPreferenceStore::getBool(const QString &key) const {
    const auto value = stored(key);
    if (!value || !value->startsWith(kBoolPrefix)) {
        return std::nullopt;
    }
    const QStringView flag = QStringView(*value).mid(kBoolPrefix.size());
    if (flag == kTrue) {
        return true;
    }
    if (flag == kFalse) {
        return false;
    }
    return std::nullopt;
}

std::optional<QString> QSettingsPreferenceStore::getString(const QString &key) const {
    const auto value = stored(key);
    if (!value || !value->startsWith(kTextPrefix)) {
        return std::nullopt;
    }
    return value->mid(kTextPrefix.size());
}

bool QSettingsPreferenceStore::containsKey(const QString &key) const {
    return !key.isEmpty() && reader_->contains(escapeKey(key));
}

QStringList QSettingsPreferenceStore::keys() const {
    // Top-level entries only: grouped ones are not written by this store and no key reaches them.
    QStringList result;
    const QStringList stored = reader_->childKeys();
    result.reserve(stored.size());
    for (const QString &key : stored) {
        result << unescapeKey(key);
    }
    return result;
}

bool QSettingsPreferenceStore::write(const QString &key, const std::optional<QString> &encoded) {
    if (key.isEmpty()) {
        return false;
    }
    // A fresh QSettings per write: its status is sticky, so a long-lived one would report one
    // failed sync for every later write.
    QSettings writer(path_, QSettings::IniFormat);
    const QString storedKey = escapeKey(key);
    const QVariant previous = writer.value(storedKey);
    if (encoded) {
        writer.setValue(storedKey, *encoded);
    } else {
        writer.remove(storedKey);
    }
    writer.sync();
    if (writer.status() == QSettings::NoError) {
        return true;
    }
    // The file did not change, but QSettings keeps the unsynced change in memory, where reads
    // would see it and a later sync would write it. Put back what the file holds.
    if (previous.isValid()) {
        writer.setValue(storedKey, previous);
    } else {
        writer.remove(storedKey);
    }
    return false;
}

runtime::Task<bool> QSettingsPreferenceStore::setBool(QString key, bool value) {
    co_return write(key, kBoolPrefix + (value ? kTrue : kFalse));
}

runtime::Task<bool> QSettingsPreferenceStore::setString(QString key, QString value) {
    co_return write(key, kTextPrefix + value);
}

runtime::Task<bool> QSettingsPreferenceStore::remove(QString key) {
    co_return write(key, std::nullopt);
}

std::unique_ptr<PreferenceStore> createPlatformPreferenceStore() {
    return std::make_unique<QSettingsPreferenceStore>();
}

} // namespace velmor
