#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <stdexcept>

namespace velmor::api {

// A model could not be read from a JSON object. Names the model and the key where reading
// stopped (the innermost model, when a nested one failed) and why; carries the object read.
class ModelReadError : public std::runtime_error {
public:
    ModelReadError(QString model, QString key, QString cause, QVariantMap json, QStringList missingKeys = {});

    const QString &model() const { return model_; }
    const QString &key() const { return key_; }
    const QString &cause() const { return cause_; }
    const QVariantMap &json() const { return json_; }
    // Every missing required key, in table order, when that was the failure.
    const QStringList &missingKeys() const { return missingKeys_; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    QString model_;
    QString key_;
    QString cause_;
    QVariantMap json_;
    QStringList missingKeys_;
};

} // namespace velmor::api
