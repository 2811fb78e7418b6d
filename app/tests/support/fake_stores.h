#pragma once

#include "config/stores/preference_store.h"
#include "config/stores/secure_store.h"
#include "runtime/errors.h"
#include "runtime/scheduler.h"

#include <QMap>
#include <QSet>
#include <QStringList>
#include <QVariant>

#include <deque>

namespace velmor::testing {

// In-memory preference store. Writes can be slowed (virtual time), refused (the store answers
// false) or made to throw, per key.
class FakePreferenceStore final : public PreferenceStore {
public:
    FakePreferenceStore() : previous_(PreferenceStore::setInstance(this)) {}
    ~FakePreferenceStore() override { PreferenceStore::setInstance(previous_); }

    std::optional<bool> getBool(const QString &key) const override;
    std::optional<QString> getString(const QString &key) const override;
    bool containsKey(const QString &key) const override { return values.contains(key); }
    QStringList keys() const override { return values.keys(); }

    runtime::Task<bool> setBool(QString key, bool value) override;
    runtime::Task<bool> setString(QString key, QString value) override;
    runtime::Task<bool> remove(QString key) override;

    QMap<QString, QVariant> values; // bool or QString
    runtime::Duration writeDelay{0};
    QSet<QString> refusedKeys; // writes answer false and change nothing
    QSet<QString> failingKeys; // writes throw and change nothing
    QStringList operations;    // "set <key>=<value>", "remove <key>", in the order they landed

private:
    runtime::Task<bool> apply(QString key, QVariant value, bool removal);
    PreferenceStore *previous_;
};

// In-memory keychain. Reads and writes can be slowed; reads can be made to fail in turn;
// writes and deletes of given keys can be made to fail.
class FakeSecureStore final : public SecureStore {
public:
    FakeSecureStore() : previous_(SecureStore::setInstance(this)) {}
    ~FakeSecureStore() override { SecureStore::setInstance(previous_); }

    runtime::Task<std::optional<QString>> read(QString key) override;
    runtime::Task<void> write(QString key, QString value) override;
    runtime::Task<void> remove(QString key) override;

    QMap<QString, QString> items;
    runtime::Duration readDelay{0};
    runtime::Duration writeDelay{0};
    std::deque<runtime::PlatformError> readFailures; // each read takes the next one, if any
    QSet<QString> failingKeys;                       // writes and deletes of these throw
    QStringList operations;                          // "read <key>", "write <key>", "delete <key>"

private:
    SecureStore *previous_;
};

} // namespace velmor::testing
