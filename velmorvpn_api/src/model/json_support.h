#pragma once

// Reading and writing helpers shared by the models; not part of the package's interface.

#include "model/date_time.h"
#include "model/model_read_error.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <optional>
#include <utility>
#include <vector>

namespace velmor::api::json {

bool isNull(const QVariant &value);
bool isNumber(const QVariant &value);
std::optional<QVariantMap> asObject(const QVariant &value);
std::optional<QVariantList> asArray(const QVariant &value);
// "a text", "a number", "null", … for failure causes; never the value itself.
QString describe(const QVariant &value);

// Reads the fields of one model from one JSON object. Every failure names the model and the key.
class ObjectReader {
public:
    ObjectReader(QString model, QVariantMap object) : model_(std::move(model)), object_(std::move(object)) {}

    const QVariantMap &object() const { return object_; }
    // The value of `key`; nullptr when the key is missing or null.
    const QVariant *find(const QString &key) const;
    [[noreturn]] void fail(const QString &key, const QString &cause) const;
    // Fails at once, naming the first missing key and listing all, when any is missing (a null
    // value counts as present).
    void requireKeys(const QStringList &keys) const;

    std::optional<QString> text(const QString &key) const;
    std::optional<qint64> integer(const QString &key) const;
    std::optional<bool> boolean(const QString &key) const;
    std::optional<DateTime> dateTime(const QString &key) const;
    std::optional<QList<QString>> textList(const QString &key) const;
    std::optional<QMap<QString, QList<QString>>> textListMap(const QString &key) const;

    QString requiredText(const QString &key) const;
    qint64 requiredInteger(const QString &key) const;

    template<typename M>
    std::optional<M> model(const QString &key) const {
        const QVariant *value = find(key);
        if (!value) {
            return std::nullopt;
        }
        const auto object = asObject(*value);
        if (!object) {
            fail(key, expected(QStringLiteral("an object"), *value));
        }
        // A failure inside names the inner model; it is not wrapped again.
        return M::fromJson(*object);
    }

    template<typename M>
    std::optional<QList<M>> modelList(const QString &key) const {
        const QVariant *value = find(key);
        if (!value) {
            return std::nullopt;
        }
        const auto array = asArray(*value);
        if (!array) {
            fail(key, expected(QStringLiteral("an array"), *value));
        }
        QList<M> result;
        result.reserve(array->size());
        for (const QVariant &element : *array) {
            const auto object = asObject(element);
            if (!object) {
                fail(key,
                     expected(QStringLiteral("an array of objects"), element, QStringLiteral("an element that is ")));
            }
            result.append(M::fromJson(*object));
        }
        return result;
    }

    // `lenient`: a value that is no object gives an absent map instead of a failure.
    template<typename M>
    std::optional<QMap<QString, M>> modelMap(const QString &key, bool lenient = false) const {
        const QVariant *value = find(key);
        if (!value) {
            return std::nullopt;
        }
        const auto object = asObject(*value);
        if (!object) {
            if (lenient) {
                return std::nullopt;
            }
            fail(key, expected(QStringLiteral("an object"), *value));
        }
        QMap<QString, M> result;
        for (auto it = object->cbegin(); it != object->cend(); ++it) {
            const auto entry = asObject(it.value());
            if (!entry) {
                fail(key,
                     expected(QStringLiteral("an object of objects"), it.value(), QStringLiteral("an entry that is ")));
            }
            result.insert(it.key(), M::fromJson(*entry));
        }
        return result;
    }

    static QString expected(const QString &wanted, const QVariant &found, const QString &foundPrefix = {});

private:
    QString model_;
    QVariantMap object_;
};

// Collects a model's keys in table order: the JSON object, and the one-line text form.
class ObjectWriter {
public:
    ObjectWriter &add(const QString &key, QJsonValue value) {
        entries_.emplace_back(key, std::move(value));
        return *this;
    }
    void replace(const QString &key, QJsonValue value) {
        for (auto &entry : entries_) {
            if (entry.first == key) {
                entry.second = std::move(value);
            }
        }
    }
    QJsonObject object() const;
    // `Model{"key": value, …}` in table order.
    QString text(const QString &model) const;

private:
    std::vector<std::pair<QString, QJsonValue>> entries_;
};

QJsonValue toJsonValue(const std::optional<QString> &value);
QJsonValue toJsonValue(const std::optional<qint64> &value);
QJsonValue toJsonValue(const std::optional<bool> &value);
QJsonValue toJsonValue(const std::optional<DateTime> &value);
QJsonValue toJsonValue(const std::optional<QList<QString>> &value);
QJsonValue toJsonValue(const std::optional<QMap<QString, QList<QString>>> &value);

template<typename M>
QJsonValue toJsonValue(const std::optional<M> &value) {
    return value ? QJsonValue(value->toJson()) : QJsonValue(QJsonValue::Null);
}

template<typename M>
QJsonValue toJsonValue(const std::optional<QList<M>> &value) {
    if (!value) {
        return QJsonValue::Null;
    }
    QJsonArray array;
    for (const M &element : *value) {
        array.append(element.toJson());
    }
    return array;
}

template<typename M>
QJsonValue toJsonValue(const std::optional<QMap<QString, M>> &value) {
    if (!value) {
        return QJsonValue::Null;
    }
    QJsonObject object;
    for (auto it = value->cbegin(); it != value->cend(); ++it) {
        object.insert(it.key(), it.value().toJson());
    }
    return object;
}

// Content hashes, in line with the models' equality.
size_t hashOfValue(const QString &value);
size_t hashOfValue(qint64 value);
size_t hashOfValue(bool value);
size_t hashOfValue(const DateTime &value);

template<typename M>
size_t hashOfValue(const M &value) {
    return value.hashCode();
}

template<typename T>
size_t hashOfValue(const QList<T> &values) {
    size_t hash = 17;
    for (const T &value : values) {
        hash = hash * 31 + hashOfValue(value);
    }
    return hash;
}

template<typename T>
size_t hashOfValue(const QMap<QString, T> &values) {
    size_t hash = 23;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        hash = hash * 31 + (hashOfValue(it.key()) ^ (hashOfValue(it.value()) * 7));
    }
    return hash;
}

template<typename T>
size_t hashOf(const std::optional<T> &value) {
    return value ? hashOfValue(*value) : 0;
}

inline size_t hashOf(const QString &value) {
    return hashOfValue(value);
}
inline size_t hashOf(qint64 value) {
    return hashOfValue(value);
}

} // namespace velmor::api::json
