#include "api/core/http_client.h"

#include "runtime/completer.h"

namespace velmor {

namespace {

using Interceptors = std::vector<std::shared_ptr<Interceptor>>;

HttpClientError asClientError(std::exception_ptr error, const RequestOptions &request) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpClientError &clientError) {
        return clientError;
    } catch (const std::exception &other) {
        return HttpClientError(HttpErrorKind::unknown, request, std::nullopt, error, QString::fromUtf8(other.what()));
    } catch (...) {
        return HttpClientError(HttpErrorKind::unknown, request, std::nullopt, error);
    }
}

HttpClientError cancelError(const RequestOptions &request) {
    return HttpClientError(HttpErrorKind::cancel, request, std::nullopt, nullptr, request.cancelToken->reason());
}

bool cancelled(const RequestOptions &request) {
    return request.cancelToken && request.cancelToken->isCancelled();
}

// Holds the interceptor for as long as its step runs, also after the request gave up on it.
runtime::Task<void> runRequestStep(std::shared_ptr<Interceptor> interceptor, RequestOptions options,
                                   runtime::Completer<RequestStep> outcome) {
    try {
        outcome.complete(co_await interceptor->onRequest(std::move(options)));
    } catch (...) {
        outcome.completeError(std::current_exception());
    }
}

// A request step that gives up when the request is cancelled meanwhile (the step itself runs
// on, its result is dropped): a request never waits on an interceptor after its cancel.
runtime::Task<RequestStep> requestStep(std::shared_ptr<Interceptor> interceptor, RequestOptions options) {
    if (!options.cancelToken) {
        co_return co_await interceptor->onRequest(std::move(options));
    }
    runtime::Completer<RequestStep> outcome;
    auto token = options.cancelToken;
    auto subscription = token->onCancel(
        [outcome, options]() mutable { outcome.completeError(std::make_exception_ptr(cancelError(options))); });
    (void)runRequestStep(std::move(interceptor), std::move(options), outcome);
    co_return co_await outcome.future();
}

// The failure steps from the first, in list order. Returns the answer a step resolved with;
// otherwise throws the failure as it stands at the end.
runtime::Task<HttpResponse> runFailureSteps(Interceptors interceptors, HttpClientError failure) {
    auto current = std::make_shared<HttpClientError>(std::move(failure));
    for (const auto &interceptor : interceptors) {
        ErrorStep step;
        try {
            step = co_await interceptor->onError(*current);
        } catch (...) {
            // A step that throws replaces the failure; the following steps still see it.
            current = std::make_shared<HttpClientError>(asClientError(std::current_exception(), current->request()));
            continue;
        }
        switch (step.action) {
        case ErrorStep::Action::next:
            if (step.error) {
                current = step.error;
            }
            break;
        case ErrorStep::Action::resolve:
            co_return std::move(*step.response);
        case ErrorStep::Action::reject:
            throw HttpClientError(step.error ? *step.error : *current);
        }
    }
    throw HttpClientError(*current);
}

// The answer steps from the first, in list order; a reject (or a throw) turns to the failure
// steps.
runtime::Task<HttpResponse> runAnswerSteps(Interceptors interceptors, HttpResponse response) {
    std::optional<HttpClientError> failure;
    for (const auto &interceptor : interceptors) {
        ResponseStep step;
        try {
            step = co_await interceptor->onResponse(response);
        } catch (...) {
            failure = asClientError(std::current_exception(), response.request);
            break;
        }
        if (step.action == ResponseStep::Action::reject) {
            failure = step.error ? *step.error : HttpClientError(HttpErrorKind::unknown, response.request, response);
            break;
        }
        if (step.response) {
            response = std::move(*step.response);
        }
        if (step.action == ResponseStep::Action::resolve) {
            co_return response;
        }
    }
    if (failure) {
        co_return co_await runFailureSteps(std::move(interceptors), std::move(*failure));
    }
    co_return response;
}

RequestOptions withDefaults(RequestOptions options, const HttpClient::Options &defaults) {
    if (options.baseUrl.isEmpty()) {
        options.baseUrl = defaults.baseUrl;
    }
    for (const auto &[name, value] : defaults.headers.fields()) {
        if (!options.headers.contains(name)) {
            options.headers.add(name, value);
        }
    }
    if (!options.connectTimeout) {
        options.connectTimeout = defaults.connectTimeout;
    }
    if (!options.sendTimeout) {
        options.sendTimeout = defaults.sendTimeout;
    }
    if (!options.receiveTimeout) {
        options.receiveTimeout = defaults.receiveTimeout;
    }
    if (!options.validateStatus) {
        options.validateStatus = defaults.validateStatus;
    }
    return options;
}

// The whole exchange of one request. Free so that the frame keeps only what it was given.
runtime::Task<HttpResponse> exchange(std::shared_ptr<HttpClient> client, Interceptors interceptors,
                                     std::shared_ptr<HttpAdapter> adapter, RequestOptions options) {
    std::optional<HttpClientError> failure;

    for (const auto &interceptor : interceptors) {
        if (cancelled(options)) {
            failure = cancelError(options);
            break;
        }
        RequestStep step;
        try {
            step = co_await requestStep(interceptor, options);
        } catch (...) {
            failure = asClientError(std::current_exception(), options);
            break;
        }
        if (step.action == RequestStep::Action::next) {
            options = std::move(step.options);
            continue;
        }
        if (step.action == RequestStep::Action::resolve) {
            if (step.callFollowing) {
                co_return co_await runAnswerSteps(std::move(interceptors), std::move(*step.response));
            }
            co_return std::move(*step.response);
        }
        HttpClientError error = step.error ? *step.error : HttpClientError(HttpErrorKind::unknown, options);
        if (step.callFollowing || error.kind() == HttpErrorKind::cancel) {
            failure = std::move(error);
            break;
        }
        throw error;
    }

    if (!failure && cancelled(options)) {
        failure = cancelError(options);
    }
    if (!failure && client->isClosed()) {
        // Closed while the request steps ran.
        failure =
            HttpClientError(HttpErrorKind::unknown, options, std::nullopt, nullptr, QStringLiteral("closed client"));
    }

    std::optional<HttpResponse> response;
    if (!failure) {
        try {
            response = co_await adapter->fetch(options);
        } catch (...) {
            failure = asClientError(std::current_exception(), options);
        }
    }
    if (response && options.validateStatus && !options.validateStatus(response->statusCode)) {
        failure = HttpClientError(HttpErrorKind::badResponse, response->request, response);
        response.reset();
    }
    if (failure) {
        co_return co_await runFailureSteps(std::move(interceptors), std::move(*failure));
    }
    co_return co_await runAnswerSteps(std::move(interceptors), std::move(*response));
}

} // namespace

HttpClient::HttpClient(Options options, std::shared_ptr<HttpAdapter> adapter)
    : options_(std::move(options)),
      adapter_(std::move(adapter)) {}

std::shared_ptr<HttpClient> HttpClient::create(Options options, std::shared_ptr<HttpAdapter> adapter) {
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(options), std::move(adapter)));
}

runtime::Task<HttpResponse> HttpClient::fetch(RequestOptions options) {
    if (closed_) {
        throw HttpClientError(HttpErrorKind::unknown, std::move(options), std::nullopt, nullptr,
                              QStringLiteral("closed client"));
    }
    // The frame holds the client, its interceptors and its transport as they are now, so a
    // request in flight is not disturbed by changes to the list or by the client going away.
    auto step = exchange(shared_from_this(), interceptors_, adapter_, withDefaults(std::move(options), options_));
    co_return co_await std::move(step);
}

runtime::Task<HttpResponse> HttpClient::get(QString path, QUrlQuery query, QVariantMap extra) {
    RequestOptions options;
    options.method = "GET";
    options.path = std::move(path);
    options.queryParameters = std::move(query);
    options.extra = std::move(extra);
    auto step = fetch(std::move(options));
    co_return co_await std::move(step);
}

runtime::Task<HttpResponse> HttpClient::post(QString path, QByteArray body, QVariantMap extra) {
    RequestOptions options;
    options.method = "POST";
    options.path = std::move(path);
    options.body = std::move(body);
    options.extra = std::move(extra);
    auto step = fetch(std::move(options));
    co_return co_await std::move(step);
}

void HttpClient::close(bool force) {
    if (closed_) {
        return;
    }
    closed_ = true;
    if (adapter_) {
        adapter_->close(force);
    }
}

} // namespace velmor
