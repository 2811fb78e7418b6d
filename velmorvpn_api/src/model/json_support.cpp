#include "model/json_support.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>

namespace velmor::api::json {

bool isNull(const QVariant &value) {
    return !value.isValid() || value.typeId() == QMetaType::Nullptr;
}

bool isNumber(const QVariant &value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

std::optional<QVariantMap> asObject(const QVariant &value) {
    switch (value.typeId()) {
    case QMetaType::QVariantMap:
        return value.toMap();
    case QMetaType::QVariantHash: {
        const QVariantHash hash = value.toHash();
        QVariantMap map;
        for (auto it = hash.cbegin(); it != hash.cend(); ++it) {
            map.insert(it.key(), it.value());
        }
        return map;
    }
    case QMetaType::QJsonObject:
        return value.toJsonObject().toVariantMap();
    case QMetaType::QJsonValue:
        if (value.toJsonValue().isObject()) {
            return value.toJsonValue().toObject().toVariantMap();
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

std::optional<QVariantList> asArray(const QVariant &value) {
    switch (value.typeId()) {
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        return value.toList();
    case QMetaType::QJsonArray:
        return value.toJsonArray().toVariantList();
    case QMetaType::QJsonValue:
        if (value.toJsonValue().isArray()) {
            return value.toJsonValue().toArray().toVariantList();
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

QString describe(const QVariant &value) {
    if (isNull(value)) {
        return QStringLiteral("null");
    }
    if (value.typeId() == QMetaType::QString) {
        return QStringLiteral("a text");
    }
    if (value.typeId() == QMetaType::Bool) {
        return QStringLiteral("a boolean");
    }
    if (isNumber(value)) {
        return QStringLiteral("a number");
    }
    if (asObject(value)) {
        return QStringLiteral("an object");
    }
    if (asArray(value)) {
        return QStringLiteral("an array");
    }
    return QStringLiteral("a value of type %1").arg(QString::fromLatin1(value.typeName()));
}

// --- ObjectReader ----------------------------------------------------------------------------

QString ObjectReader::expected(const QString &wanted, const QVariant &found, const QString &foundPrefix) {
    return QStringLiteral("expected %1, found %2%3").arg(wanted, foundPrefix, describe(found));
}

const QVariant *ObjectReader::find(const QString &key) const {
    const auto it = object_.constFind(key);
    if (it == object_.cend() || isNull(it.value())) {
        return nullptr;
    }
    return &it.value();
}

void ObjectReader::fail(const QString &key, const QString &cause) const {
    throw ModelReadError(model_, key, cause, object_);
}

void ObjectReader::requireKeys(const QStringList &keys) const {
    QStringList missing;
    for (const QString &key : keys) {
        if (!object_.contains(key)) {
            missing.append(key);
        }
    }
    if (!missing.isEmpty()) {
        throw ModelReadError(model_, missing.first(),
                             QStringLiteral("missing required keys: %1").arg(missing.join(QStringLiteral(", "))),
                             object_, missing);
    }
}

std::optional<QString> ObjectReader::text(const QString &key) const {
    const QVariant *value = find(key);
    if (!value) {
        return std::nullopt;
    }
    if (value->typeId() != QMetaType::QString) {
        fail(key, expected(QStringLiteral("a text"), *value));
    }
    return value->toString();
}

std::optional<qint64> ObjectReader::integer(const QString &key) const {
    const QVariant *value = find(key);
    if (!value) {
        return std::nullopt;
    }
    if (!isNumber(*value)) {
        fail(key, expected(QStringLiteral("a number"), *value));
    }
    switch (value->typeId()) {
    case QMetaType::Double:
    case QMetaType::Float: {
        // Any JSON number reads as an integer, truncated toward zero.
        const double number = std::trunc(value->toDouble());
        // 2^63 is exact as a double; anything from it up does not fit.
        if (!std::isfinite(number) || number >= 9223372036854775808.0 || number < -9223372036854775808.0) {
            fail(key, QStringLiteral("the number is outside the integer range"));
        }
        return static_cast<qint64>(number);
    }
    case QMetaType::ULongLong:
    case QMetaType::ULong:
        if (value->toULongLong() > static_cast<quint64>(std::numeric_limits<qint64>::max())) {
            fail(key, QStringLiteral("the number is outside the integer range"));
        }
        return static_cast<qint64>(value->toULongLong());
    default:
        return value->toLongLong();
    }
}

std::optional<bool> ObjectReader::boolean(const QString &key) const {
    const QVariant *value = find(key);
    if (!value) {
        return std::nullopt;
    }
    if (value->typeId() != QMetaType::Bool) {
        fail(key, expected(QStringLiteral("a boolean"), *value));
    }
    return value->toBool();
}

std::optional<DateTime> ObjectReader::dateTime(const QString &key) const {
    const QVariant *value = find(key);
    if (!value) {
        return std::nullopt;
    }
    if (value->typeId() != QMetaType::QString) {
        fail(key, expected(QStringLiteral("a date text"), *value));
    }
    auto parsed = DateTime::parse(value->toString());
    if (!parsed) {
        fail(key, QStringLiteral("not an ISO-8601 date: \"%1\"").arg(value->toString().left(40)));
    }
    return parsed;
}

std::optional<QList<QString>> ObjectReader::textList(const QString &key) const {
    const QVariant *value = find(key);
    if (!value) {
        return std::nullopt;
    }
    const auto array = asArray(*value);
    if (!array) {
        fail(key, expected(QStringLiteral("an array"), *value));
    }
    QList<QString> result;
    result.reserve(array->size());
    for (const QVariant &element : *array) {
        if (element.typeId() != QMetaType::QString) {
            fail(key, expected(QStringLiteral("an array of texts"), element, QStringLiteral("an element that is ")));
        }
        result.append(element.toString());
    }
    return result;
}

std::optional<QMap<QString, QList<QString>>> ObjectReader::textListMap(const QString &key) const {
    const QVariant *value = find(key);
    if (!value) {
        return std::nullopt;
    }
    const auto object = asObject(*value);
    if (!object) {
        fail(key, expected(QStringLiteral("an object"), *value));
    }
    QMap<QString, QList<QString>> result;
    for (auto it = object->cbegin(); it != object->cend(); ++it) {
        const auto array = asArray(it.value());
        if (!array) {
            fail(key,
                 expected(QStringLiteral("an object of text arrays"), it.value(), QStringLiteral("an entry that is ")));
        }
        QList<QString> texts;
        for (const QVariant &element : *array) {
            if (element.typeId() != QMetaType::QString) {
                fail(key, expected(QStringLiteral("an object of text arrays"), element,
                                   QStringLiteral("an element that is ")));
            }
            texts.append(element.toString());
        }
        result.insert(it.key(), texts);
    }
    return result;
}

QString ObjectReader::requiredText(const QString &key) const {
    auto value = text(key);
    if (!value) {
        fail(key, expected(QStringLiteral("a text"), object_.value(key)));
    }
    return *value;
}

qint64 ObjectReader::requiredInteger(const QString &key) const {
    auto value = integer(key);
    if (!value) {
        fail(key, expected(QStringLiteral("a number"), object_.value(key)));
    }
    return *value;
}

// --- ObjectWriter ----------------------------------------------------------------------------

QJsonObject ObjectWriter::object() const {
    QJsonObject object;
    for (const auto &[key, value] : entries_) {
        object.insert(key, value);
    }
    return object;
}

namespace {

QString compactText(const QJsonValue &value) {
    if (value.isObject()) {
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    }
    if (value.isArray()) {
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    }
    // A bare value is written as the single element of an array, then unwrapped.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

} // namespace

QString ObjectWriter::text(const QString &model) const {
    QStringList parts;
    for (const auto &[key, value] : entries_) {
        parts.append(QStringLiteral("\"%1\": %2").arg(key, compactText(value)));
    }
    return model + QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

// --- toJsonValue, hashes ---------------------------------------------------------------------

QJsonValue toJsonValue(const std::optional<QString> &value) {
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonValue toJsonValue(const std::optional<qint64> &value) {
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonValue toJsonValue(const std::optional<bool> &value) {
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonValue toJsonValue(const std::optional<DateTime> &value) {
    return value ? QJsonValue(value->toIso8601String()) : QJsonValue(QJsonValue::Null);
}

QJsonValue toJsonValue(const std::optional<QList<QString>> &value) {
    return value ? QJsonValue(QJsonArray::fromStringList(*value)) : QJsonValue(QJsonValue::Null);
}

QJsonValue toJsonValue(const std::optional<QMap<QString, QList<QString>>> &value) {
    if (!value) {
        return QJsonValue::Null;
    }
    QJsonObject object;
    for (auto it = value->cbegin(); it != value->cend(); ++it) {
        object.insert(it.key(), QJsonArray::fromStringList(it.value()));
    }
    return object;
}

size_t hashOfValue(const QString &value) {
    return ::qHash(value);
}

size_t hashOfValue(qint64 value) {
    return ::qHash(value);
}

size_t hashOfValue(bool value) {
    return value ? 1231 : 1237;
}

size_t hashOfValue(const DateTime &value) {
    return qHash(value);
}

} // namespace velmor::api::json
