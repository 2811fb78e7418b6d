#pragma once

#include "config/stores/preference_store.h"

#include <QSettings>

#include <memory>

namespace velmor {

// Preferences in an INI file. Keys are stored with '%', '/' and '\' percent-escaped, so every
// key stays one top-level entry: QSettings would read '/' and '\' as group separators.
class QSettingsPreferenceStore final : public PreferenceStore {
public:
    // The user's file under the XDG config directory (VelmorVPN/velmorvpn.ini).
    QSettingsPreferenceStore();
    explicit QSettingsPreferenceStore(const QString &filePath);
    ~QSettingsPreferenceStore() override;

    QString fileName() const { return path_; }

    std::optional<bool> getBool(const QString &key) const override;
    std::optional<QString> getString(const QString &key) const override;
    bool containsKey(const QString &key) const override;
    QStringList keys() const override;

    runtime::Task<bool> setBool(QString key, bool value) override;
    runtime::Task<bool> setString(QString key, QString value) override;
    runtime::Task<bool> remove(QString key) override;

private:
    std::optional<QString> stored(const QString &key) const;
    // Writes `encoded` (none removes) and syncs; true when it reached the file.
    bool write(const QString &key, const std::optional<QString> &encoded);

    QString path_;
    std::unique_ptr<QSettings> reader_;
};

} // namespace velmor
