#pragma once

#include <QJsonValue>
#include <QString>

#include <stdexcept>

namespace velmor {

// A JSON value of the wrong type where a model expects another (no conversion is made).
class JsonTypeError : public std::runtime_error {
public:
    explicit JsonTypeError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// Input that has the right types but no meaning for the reader (an unknown status, bad text).
class FormatError : public std::runtime_error {
public:
    explicit FormatError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// The JSON type of `value` as the errors above name it.
inline QString jsonTypeName(const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return QStringLiteral("bool");
    case QJsonValue::Double:
        return QStringLiteral("number");
    case QJsonValue::String:
        return QStringLiteral("string");
    case QJsonValue::Array:
        return QStringLiteral("array");
    case QJsonValue::Object:
        return QStringLiteral("object");
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("undefined");
}

} // namespace velmor
