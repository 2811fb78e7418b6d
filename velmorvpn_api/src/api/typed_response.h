#pragma once

#include "api/core/http_client.h"
#include "deserialize.h"

#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <exception>
#include <memory>
#include <optional>

namespace velmor::api {

// The result of an endpoint operation: the model read from the body (none when the answer had
// no body) and what the raw answer said.
template<typename T>
struct TypedResponse {
    std::optional<T> data;
    int statusCode = 0;
    QString statusMessage;
    HttpHeaders headers;
    // The address that answered, and whether redirects led there.
    QUrl realUri;
    bool isRedirect = false;
    // The request as the client sent it, and the extra data that travelled with it.
    RequestOptions requestOptions;
    QVariantMap extra;
};

namespace detail {

// GET `path` with the bearer requirement under "secure", then `callerExtra` over it.
RequestOptions endpointRequest(const QString &path, const QVariantMap &callerExtra = {});
// Throws HttpClientError of kind badResponse unless the status is 2xx.
void requireSuccess(const HttpResponse &response);
bool hasBody(const HttpResponse &response);
// The catch-all client failure for a body that does not read as the model.
[[noreturn]] void throwUnreadable(const HttpResponse &response, std::exception_ptr cause);

template<typename T>
TypedResponse<T> typedResponse(HttpResponse response, const QString &modelName) {
    requireSuccess(response);
    TypedResponse<T> result;
    if (hasBody(response)) {
        try {
            result.data = deserialize<T>(response.data, modelName);
        } catch (...) {
            throwUnreadable(response, std::current_exception());
        }
    }
    result.statusCode = response.statusCode;
    result.statusMessage = response.statusMessage;
    result.headers = response.headers;
    result.realUri = response.realUri;
    result.isRedirect = response.realUri.isValid() && response.realUri != response.request.uri();
    result.extra = response.request.extra;
    result.requestOptions = std::move(response.request);
    return result;
}

// By value throughout: the endpoint object may be gone before the answer comes.
template<typename T>
runtime::Task<TypedResponse<T>> callEndpoint(std::shared_ptr<HttpClient> client, RequestOptions request,
                                             QString modelName) {
    HttpResponse response = co_await client->fetch(std::move(request));
    co_return typedResponse<T>(std::move(response), modelName);
}

} // namespace detail

} // namespace velmor::api
