/*
 * Implements the data that travels between the client, its interceptors and the transport: header
 * lists, cancellation, URL building, failure texts and the step results. The client reads the
 * action of a step to decide whether to go on, answer or fail, so the factories here set an action
 * together with the item that belongs to it. Cancellation works by callback: a waiting request
 * registers with its token and is woken when the token is cancelled. Nothing here touches the
 * network.
 */
#include "api/core/http_types.h"

#include <QHostAddress>

namespace velmor {

// With several fields of one name the first added is returned. A field with an empty value still
// counts as present, unlike nullopt.
std::optional<QString> HttpHeaders::value(const QString &name) const {
    for (const auto &[field, value] : fields_) {
        if (field.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

// Collapses duplicates into one field and puts it at the end, so the field loses its former place
// in the order.
void HttpHeaders::set(const QString &name, const QString &value) {
    remove(name);
    fields_.append({name, value});
}

void HttpHeaders::remove(const QString &name) {
    fields_.removeIf([&name](const auto &field) { return field.first.compare(name, Qt::CaseInsensitive) == 0; });
}

// Keeps existing fields of the same name, so repeated calls produce duplicates; use set() where
// one value must remain.
void HttpHeaders::add(const QString &name, const QString &value) {
    fields_.append({name, value});
}

void CancelToken::cancel(const QString &reason) {
    // The first cancel wins: a later call neither changes the reason nor runs callbacks again.
    if (cancelled_) {
        return;
    }
    // Flag and reason are stored before the callbacks run, because a callback may read reason() to
    // build its error.
    cancelled_ = true;
    reason_ = reason;
    // The list is moved out first, so a callback that drops its subscription or registers another
    // cannot change the list being walked. One registered now runs at once, as the flag is already
    // set.
    for (auto &[id, callback] : std::exchange(callbacks_, {})) {
        callback();
    }
}

runtime::Subscription CancelToken::onCancel(std::function<void()> callback) {
    if (cancelled_) {
        callback();
        return {};
    }
    const auto id = nextId_++;
    callbacks_.emplace_back(id, std::move(callback));
    // The subscription may outlive the token, hence the weak pointer. It finds its entry by id
    // because positions shift when other entries are erased.
    return runtime::Subscription([weak = weak_from_this(), id] {
        if (auto token = weak.lock()) {
            std::erase_if(token->callbacks_, [id](const auto &entry) { return entry.first == id; });
        }
    });
}

QUrl RequestOptions::uri() const {
    // A full URL is one with an http(s) scheme; anything else ("host:8080/x" included, which
    // QUrl would read as a scheme) is a path under the base URL.
    const bool full = path.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
                      path.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
    QUrl url;
    if (full || baseUrl.isEmpty()) {
        url = QUrl(path);
    } else if (baseUrl.endsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('/')) || path.isEmpty()) {
        url = QUrl(baseUrl + path);
    } else {
        url = QUrl(baseUrl + QLatin1Char('/') + path);
    }
    if (!queryParameters.isEmpty()) {
        // Starting from the URL's own query keeps parameters written in the path: "list?page=1"
        // with size=20 becomes "list?page=1&size=20".
        QUrlQuery query(url);
        for (const auto &[key, value] : queryParameters.queryItems(QUrl::FullyDecoded)) {
            query.addQueryItem(key, value);
        }
        url.setQuery(query);
    }
    return url;
}

ResponseTooLargeError::ResponseTooLargeError(qint64 limit)
    : std::runtime_error("the response is longer than " + std::to_string(limit) + " bytes"),
      limit_(limit) {}

bool isLoopbackHost(const QString &host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

QString httpErrorKindName(HttpErrorKind kind) {
    switch (kind) {
    case HttpErrorKind::connectionTimeout:
        return QStringLiteral("connectionTimeout");
    case HttpErrorKind::sendTimeout:
        return QStringLiteral("sendTimeout");
    case HttpErrorKind::receiveTimeout:
        return QStringLiteral("receiveTimeout");
    case HttpErrorKind::badCertificate:
        return QStringLiteral("badCertificate");
    case HttpErrorKind::badResponse:
        return QStringLiteral("badResponse");
    case HttpErrorKind::cancel:
        return QStringLiteral("cancel");
    case HttpErrorKind::connectionError:
        return QStringLiteral("connectionError");
    case HttpErrorKind::unknown:
        return QStringLiteral("unknown");
    }
    // Reached just for a value outside the enumerators; the switch has no default, so compilers
    // can warn about a kind that was added but not named.
    return QStringLiteral("unknown");
}

namespace {
std::string errorText(HttpErrorKind kind, const RequestOptions &request, const std::optional<HttpResponse> &response,
                      const QString &message) {
    QString text = QStringLiteral("HTTP %1 %2: %3")
                       .arg(QString::fromLatin1(request.method), request.uri().toString(QUrl::RemoveQuery),
                            httpErrorKindName(kind));
    if (response) {
        text += QStringLiteral(" (status %1)").arg(response->statusCode);
    }
    if (!message.isEmpty()) {
        text += QStringLiteral(": ") + message;
    }
    return text.toStdString();
}
} // namespace

// The base class is initialised first, so the text is built from request and response before they
// are moved into the members.
HttpClientError::HttpClientError(HttpErrorKind kind, RequestOptions request, std::optional<HttpResponse> response,
                                 std::exception_ptr inner, const QString &message)
    : std::runtime_error(errorText(kind, request, response, message)),
      kind_(kind),
      request_(std::move(request)),
      response_(std::move(response)),
      inner_(inner) {}

RequestStep RequestStep::next(RequestOptions options) {
    RequestStep step;
    step.options = std::move(options);
    return step;
}

// Without callFollowing the client hands this answer straight to the caller, past the answer
// steps.
RequestStep RequestStep::resolve(HttpResponse response, bool callFollowing) {
    RequestStep step;
    step.action = Action::resolve;
    step.response = std::move(response);
    step.callFollowing = callFollowing;
    return step;
}

RequestStep RequestStep::reject(HttpClientError error, bool callFollowing) {
    RequestStep step;
    step.action = Action::reject;
    step.error = std::make_shared<HttpClientError>(std::move(error));
    step.callFollowing = callFollowing;
    return step;
}

ResponseStep ResponseStep::next(HttpResponse response) {
    ResponseStep step;
    step.response = std::move(response);
    return step;
}

ResponseStep ResponseStep::resolve(HttpResponse response) {
    ResponseStep step;
    step.action = Action::resolve;
    step.response = std::move(response);
    return step;
}

ResponseStep ResponseStep::reject(HttpClientError error) {
    ResponseStep step;
    step.action = Action::reject;
    step.error = std::make_shared<HttpClientError>(std::move(error));
    return step;
}

// The carried error becomes the current failure, so changes made to it reach the interceptors that
// follow.
ErrorStep ErrorStep::next(HttpClientError error) {
    ErrorStep step;
    step.error = std::make_shared<HttpClientError>(std::move(error));
    return step;
}

// Ends the failure steps; the answer goes to the caller without passing the answer steps.
ErrorStep ErrorStep::resolve(HttpResponse response) {
    ErrorStep step;
    step.action = Action::resolve;
    step.response = std::move(response);
    return step;
}

ErrorStep ErrorStep::reject(HttpClientError error) {
    ErrorStep step;
    step.action = Action::reject;
    step.error = std::make_shared<HttpClientError>(std::move(error));
    return step;
}

// The three defaults pass their item on unchanged, so a subclass overrides just the steps it
// needs.
runtime::Task<RequestStep> Interceptor::onRequest(RequestOptions options) {
    co_return RequestStep::next(std::move(options));
}

runtime::Task<ResponseStep> Interceptor::onResponse(HttpResponse response) {
    co_return ResponseStep::next(std::move(response));
}

runtime::Task<ErrorStep> Interceptor::onError(HttpClientError error) {
    co_return ErrorStep::next(std::move(error));
}

} // namespace velmor
