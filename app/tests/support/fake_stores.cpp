/*
 * Keeps both stores in ordered maps and logs what happens to them. The preference setters and
 * remove share one coroutine, apply, which sleeps, then throws, refuses or changes the map; the
 * secure store's methods keep the same order of delay first and failure before effect. Since the
 * failure sets are looked at after the sleep, a test can still change the outcome of a write under
 * way.
 */
#include "fake_stores.h"

#include <stdexcept>

namespace velmor::testing {

std::optional<bool> FakePreferenceStore::getBool(const QString &key) const {
    const auto it = values.find(key);
    // The stored type must match exactly: a QString "true" under this key reads as absent, though
    // QVariant could convert it to a bool.
    if (it == values.end() || it->typeId() != QMetaType::Bool) {
        return std::nullopt;
    }
    return it->toBool();
}

std::optional<QString> FakePreferenceStore::getString(const QString &key) const {
    const auto it = values.find(key);
    if (it == values.end() || it->typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    return it->toString();
}

runtime::Task<bool> FakePreferenceStore::setBool(QString key, bool value) {
    return apply(key, QVariant(value), false);
}

runtime::Task<bool> FakePreferenceStore::setString(QString key, QString value) {
    return apply(key, QVariant(value), false);
}

runtime::Task<bool> FakePreferenceStore::remove(QString key) {
    return apply(key, QVariant(), true);
}

runtime::Task<bool> FakePreferenceStore::apply(QString key, QVariant value, bool removal) {
    if (writeDelay > runtime::Duration::zero()) {
        co_await runtime::Scheduler::instance().sleep(writeDelay);
    }
    if (failingKeys.contains(key)) {
        throw std::runtime_error("preference store failed for " + key.toStdString());
    }
    if (refusedKeys.contains(key)) {
        co_return false;
    }
    if (removal) {
        // Removing an absent key leaves the map as it was, yet still logs and answers true.
        values.remove(key);
        operations << QStringLiteral("remove ") + key;
    } else {
        values.insert(key, value);
        // A bool is logged as text, so setBool("a", true) adds "set a=true".
        operations << QStringLiteral("set ") + key + QLatin1Char('=') + value.toString();
    }
    co_return true;
}

runtime::Task<std::optional<QString>> FakeSecureStore::read(QString key) {
    const QString &k = key;
    if (readDelay > runtime::Duration::zero()) {
        co_await runtime::Scheduler::instance().sleep(readDelay);
    }
    // Logged before the failure check, so a failed read leaves an entry; a failed write or delete
    // does not.
    operations << QStringLiteral("read ") + k;
    if (!readFailures.empty()) {
        // Copied out first, since pop_front destroys the element that front refers to.
        auto failure = readFailures.front();
        readFailures.pop_front();
        throw failure;
    }
    const auto it = items.find(k);
    if (it == items.end()) {
        co_return std::nullopt;
    }
    co_return QString(*it); // a copy: QCoro moves from lvalues given to co_return
}

runtime::Task<void> FakeSecureStore::write(QString key, QString value) {
    const QString &k = key;
    const QString &v = value;
    if (writeDelay > runtime::Duration::zero()) {
        co_await runtime::Scheduler::instance().sleep(writeDelay);
    }
    if (failingKeys.contains(k)) {
        throw runtime::PlatformError(QStringLiteral("OtherError"), QStringLiteral("write refused: ") + k);
    }
    items.insert(k, v);
    operations << QStringLiteral("write ") + k;
}

runtime::Task<void> FakeSecureStore::remove(QString key) {
    const QString &k = key;
    if (writeDelay > runtime::Duration::zero()) {
        co_await runtime::Scheduler::instance().sleep(writeDelay);
    }
    if (failingKeys.contains(k)) {
        throw runtime::PlatformError(QStringLiteral("OtherError"), QStringLiteral("delete refused: ") + k);
    }
    items.remove(k);
    operations << QStringLiteral("delete ") + k;
}

} // namespace velmor::testing
