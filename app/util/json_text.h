#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace velmor {

// The compact JSON text of a document, object or array (the form values are stored in).
inline QString compactJsonText(const QJsonDocument &document) {
    return QString::fromUtf8(document.toJson(QJsonDocument::Compact));
}
inline QString compactJsonText(const QJsonObject &object) {
    return compactJsonText(QJsonDocument(object));
}
inline QString compactJsonText(const QJsonArray &array) {
    return compactJsonText(QJsonDocument(array));
}

} // namespace velmor
