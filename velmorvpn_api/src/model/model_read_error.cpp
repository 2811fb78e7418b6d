/*
 * Builds the error for a model that could not be read, with a one-line message made from model,
 * key and cause.
 */
#include "model/model_read_error.h"

namespace velmor::api {

namespace {

QString describeFailure(const QString &model, const QString &key, const QString &cause) {
    return QStringLiteral("Cannot read %1: \"%2\": %3").arg(model, key, cause);
}

} // namespace

// The base class is initialised first, so the message is formed before the moves below empty the
// three texts.
ModelReadError::ModelReadError(QString model, QString key, QString cause, QVariantMap json, QStringList missingKeys)
    : std::runtime_error(describeFailure(model, key, cause).toStdString()),
      model_(std::move(model)),
      key_(std::move(key)),
      cause_(std::move(cause)),
      json_(std::move(json)),
      missingKeys_(std::move(missingKeys)) {}

} // namespace velmor::api
