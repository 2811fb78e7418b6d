#pragma once

#include "api/core/http_types.h"

#include <memory>
#include <vector>

namespace velmor {

// An HTTP client with ordered interceptors and a replaceable transport. Shared by pointer:
// interceptors that re-issue requests (retries) hold it weakly.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    struct Options {
        QString baseUrl;
        HttpHeaders headers; // defaults; a request's own fields win
        std::chrono::milliseconds connectTimeout{10000};
        std::chrono::milliseconds sendTimeout{20000};
        std::chrono::milliseconds receiveTimeout{20000};
        // The default status rule; empty accepts every status.
        std::function<bool(int)> validateStatus;
    };

    static std::shared_ptr<HttpClient> create(Options options, std::shared_ptr<HttpAdapter> adapter);

    const Options &options() const { return options_; }
    std::vector<std::shared_ptr<Interceptor>> &interceptors() { return interceptors_; }
    const std::shared_ptr<HttpAdapter> &adapter() const { return adapter_; }

    // Runs `options` (completed with the client's defaults) through the interceptors and the
    // transport. Fails with HttpClientError; on a closed client at once.
    runtime::Task<HttpResponse> fetch(RequestOptions options);

    runtime::Task<HttpResponse> get(QString path, QUrlQuery query = {}, QVariantMap extra = {});
    runtime::Task<HttpResponse> post(QString path, QByteArray body, QVariantMap extra = {});

    // Closes the transport (force: requests in flight fail) and refuses further requests.
    void close(bool force = true);
    bool isClosed() const { return closed_; }

private:
    HttpClient(Options options, std::shared_ptr<HttpAdapter> adapter);

    Options options_;
    std::shared_ptr<HttpAdapter> adapter_;
    std::vector<std::shared_ptr<Interceptor>> interceptors_;
    bool closed_ = false;
};

} // namespace velmor
