#pragma once

#include "runtime/async.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace velmor {

// The platform's key-value preference store: flags and texts by key. Reads answer from what is
// held now; writes report the store's own success flag.
class PreferenceStore {
public:
    virtual ~PreferenceStore() = default;

    virtual std::optional<bool> getBool(const QString &key) const = 0;
    virtual std::optional<QString> getString(const QString &key) const = 0;
    virtual bool containsKey(const QString &key) const = 0;
    virtual QStringList keys() const = 0;

    virtual runtime::Task<bool> setBool(QString key, bool value) = 0;
    virtual runtime::Task<bool> setString(QString key, QString value) = 0;
    virtual runtime::Task<bool> remove(QString key) = 0;

    // The process's store: the file-backed one unless another was installed.
    static PreferenceStore &instance();
    // Installs `store` (not owned); nullptr restores the default. Returns the previous one.
    static PreferenceStore *setInstance(PreferenceStore *store);
};

} // namespace velmor
