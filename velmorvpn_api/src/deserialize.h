#pragma once

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QVariant>

#include <any>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace velmor::api {

// A value could not be turned into the type named, or the name is unknown.
class DeserializeError : public std::runtime_error {
public:
    explicit DeserializeError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

namespace detail {

// The dispatch's untyped results: scalars and models as themselves, containers as these.
struct AnyList {
    std::vector<std::any> items;
};
struct AnySet {
    std::vector<std::any> items;
};
struct AnyMap {
    std::vector<std::pair<QString, std::any>> entries;
};

std::any deserializeAny(const QVariant &value, const QString &typeName);
[[noreturn]] void throwTypeMismatch(const char *wanted);

template<typename T>
struct TypedFrom {
    static T convert(std::any value) {
        if (auto *typed = std::any_cast<T>(&value)) {
            return std::move(*typed);
        }
        throwTypeMismatch(typeid(T).name());
    }
};

template<typename T>
struct TypedFrom<QList<T>> {
    static QList<T> convert(std::any value) {
        auto *list = std::any_cast<AnyList>(&value);
        if (!list) {
            throwTypeMismatch("a list");
        }
        QList<T> result;
        result.reserve(static_cast<qsizetype>(list->items.size()));
        for (auto &item : list->items) {
            result.append(TypedFrom<T>::convert(std::move(item)));
        }
        return result;
    }
};

template<typename T>
struct TypedFrom<QSet<T>> {
    static QSet<T> convert(std::any value) {
        auto *set = std::any_cast<AnySet>(&value);
        if (!set) {
            throwTypeMismatch("a set");
        }
        QSet<T> result;
        for (auto &item : set->items) {
            result.insert(TypedFrom<T>::convert(std::move(item)));
        }
        return result;
    }
};

template<typename T>
struct TypedFrom<QMap<QString, T>> {
    static QMap<QString, T> convert(std::any value) {
        auto *map = std::any_cast<AnyMap>(&value);
        if (!map) {
            throwTypeMismatch("a map");
        }
        QMap<QString, T> result;
        for (auto &[key, item] : map->entries) {
            result.insert(key, TypedFrom<T>::convert(std::move(item)));
        }
        return result;
    }
};

} // namespace detail

// Turns a decoded JSON value into the type named by `typeName`: "String", "int" (qint64),
// "bool", "double", a model's name, "List<…>", "Set<…>" or "Map<String, …>" of those. `T` must
// be the C++ type of that name (QString, qint64, bool, double, the model, QList, QSet,
// QMap<QString, …>); a disagreement throws DeserializeError, as does a value that cannot be
// read so. Model readers throw ModelReadError.
template<typename T>
T deserialize(const QVariant &value, const QString &typeName) {
    return detail::TypedFrom<T>::convert(detail::deserializeAny(value, typeName));
}

} // namespace velmor::api
