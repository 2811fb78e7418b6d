/*
 * Turns an error body into a ProblemDetails and back. Reading checks first that the required keys
 * are there, then fills the fields one after another; the first bad value ends it with an
 * exception, so no half-filled result gets out. JSON and text output share one writer and so list
 * the same keys in the same order.
 */
#include "model/problem_details.h"

#include "model/json_support.h"

namespace velmor::api {

namespace {

const QString kModel = QStringLiteral("ProblemDetails");
const QString kType = QStringLiteral("type");
const QString kTitle = QStringLiteral("title");
const QString kStatus = QStringLiteral("status");
const QString kDetail = QStringLiteral("detail");
const QString kInstance = QStringLiteral("instance");
const QString kCorrelationId = QStringLiteral("correlation_id");
const QString kErrors = QStringLiteral("errors");
const QString kRetryAfter = QStringLiteral("retry_after");

// The required fields go in as plain values; the optional ones pass through toJsonValue, so that
// an absent one still gets its key, with null.
json::ObjectWriter writer(const ProblemDetails &value) {
    json::ObjectWriter out;
    out.add(kType, QJsonValue(value.type));
    out.add(kTitle, QJsonValue(value.title));
    out.add(kStatus, QJsonValue(value.status));
    out.add(kDetail, json::toJsonValue(value.detail));
    out.add(kInstance, json::toJsonValue(value.instance));
    out.add(kCorrelationId, json::toJsonValue(value.correlationId));
    out.add(kErrors, json::toJsonValue(value.errors));
    out.add(kRetryAfter, json::toJsonValue(value.retryAfter));
    return out;
}

} // namespace

ProblemDetails ProblemDetails::fromJson(const QVariantMap &json) {
    const json::ObjectReader reader(kModel, json);
    // Comes before the reads so that the error can list all missing keys: with title and status
    // both absent, it names title and lists the two. A null counts as present here and is left to
    // the required reads below.
    reader.requireKeys({kType, kTitle, kStatus});
    ProblemDetails result;
    result.type = reader.requiredText(kType);
    result.title = reader.requiredText(kTitle);
    result.status = reader.requiredInteger(kStatus);
    result.detail = reader.text(kDetail);
    result.instance = reader.text(kInstance);
    result.correlationId = reader.text(kCorrelationId);
    result.errors = reader.textListMap(kErrors);
    result.retryAfter = reader.integer(kRetryAfter);
    return result;
}

ProblemDetails ProblemDetails::fromJson(const QJsonObject &json) {
    return fromJson(json.toVariantMap());
}

QJsonObject ProblemDetails::toJson() const {
    return writer(*this).object();
}

size_t ProblemDetails::hashCode() const {
    // An absent field adds 0. Addition ignores order, so swapping type and title gives the same
    // hash; equality still tells the two apart.
    return json::hashOf(type) + json::hashOf(title) + json::hashOf(status) + json::hashOf(detail) +
           json::hashOf(instance) + json::hashOf(correlationId) + json::hashOf(errors) + json::hashOf(retryAfter);
}

QString ProblemDetails::toString() const {
    return writer(*this).text(kModel);
}

} // namespace velmor::api
