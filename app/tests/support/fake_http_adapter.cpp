/*
 * Records the request, sleeps on the scheduler if a delay is set, then lets the handler build the
 * response, or answers an empty 200 without one.
 */
#include "fake_http_adapter.h"

#include <QJsonDocument>

namespace velmor::testing {

runtime::Task<HttpResponse> FakeHttpAdapter::fetch(RequestOptions options) {
    requests.push_back(options);
    if (delay > runtime::Duration::zero()) {
        co_await runtime::Scheduler::instance().sleep(delay);
    }
    // Checked after the sleep, so a handler set while the request waits still answers it.
    if (!handler) {
        co_return answer(options, 200);
    }
    co_return handler(options);
}

HttpResponse FakeHttpAdapter::answer(const RequestOptions &request, int status, const QByteArray &body,
                                     HttpHeaders headers) {
    HttpResponse response;
    response.request = request;
    response.statusCode = status;
    response.headers = std::move(headers);
    response.body = body;
    response.realUri = request.uri();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // A body that fails to parse stays text even for a JSON request: "[]" becomes an empty list,
    // "oops" the string "oops".
    if (request.responseType == ResponseType::json && error.error == QJsonParseError::NoError) {
        response.data = document.toVariant();
    } else {
        response.data = QString::fromUtf8(body);
    }
    return response;
}

} // namespace velmor::testing
