/*
 * The steps behind callEndpoint that do not depend on the model: building the GET request, then
 * judging the answer. typedResponse checks the status first, then asks whether there is a body,
 * and only then reads it, wrapping a failed read.
 */
#include "api/typed_response.h"

#include "model/json_support.h"

namespace velmor::api::detail {

RequestOptions endpointRequest(const QString &path, const QVariantMap &callerExtra) {
    RequestOptions request;
    request.method = "GET";
    request.path = path;
    request.extra.insert(QStringLiteral("secure"),
                         QVariantList{QVariantMap{{QStringLiteral("type"), QStringLiteral("http")},
                                                  {QStringLiteral("scheme"), QStringLiteral("bearer")},
                                                  {QStringLiteral("name"), QStringLiteral("BearerAuth")}}});
    // Runs after "secure" is set, because insert replaces the value of a key already there: a
    // caller's own "secure" takes the place of the whole bearer entry, with no merging inside it.
    for (auto it = callerExtra.cbegin(); it != callerExtra.cend(); ++it) {
        request.extra.insert(it.key(), it.value());
    }
    return request;
}

void requireSuccess(const HttpResponse &response) {
    // An error answer is never read as a model: a 401 or 500 body would otherwise pass for an
    // empty policy or an empty server list.
    if (response.statusCode >= 200 && response.statusCode < 300) {
        return;
    }
    throw HttpClientError(
        HttpErrorKind::badResponse, response.request, response, nullptr,
        QStringLiteral("The server answered %1 with status %2").arg(response.request.path).arg(response.statusCode));
}

// False leaves TypedResponse::data empty without an error, so a 2xx answer with a blank body still
// succeeds.
bool hasBody(const HttpResponse &response) {
    if (json::isNull(response.data)) {
        return false;
    }
    // The transport leaves a blank body as its text.
    return !(response.data.typeId() == QMetaType::QString && response.body.trimmed().isEmpty());
}

void throwUnreadable(const HttpResponse &response, std::exception_ptr cause) {
    QString reason;
    // Rethrown only to get at the message; `cause` itself travels on as the inner error.
    try {
        std::rethrow_exception(cause);
    } catch (const std::exception &error) {
        reason = QString::fromUtf8(error.what());
    } catch (...) {
        reason = QStringLiteral("unknown error");
    }
    throw HttpClientError(HttpErrorKind::unknown, response.request, response, cause,
                          QStringLiteral("Cannot read the answer of %1: %2").arg(response.request.path, reason));
}

} // namespace velmor::api::detail
