#pragma once

#include "api/core/http_types.h"
#include "runtime/scheduler.h"

#include <functional>
#include <vector>

namespace velmor::testing {

// A transport that answers from a handler instead of the network, after an optional delay of
// virtual time, and records every request it was given. The handler may throw an
// HttpClientError (a connection error, a time-out) to fail the request.
class FakeHttpAdapter final : public HttpAdapter {
public:
    using Handler = std::function<HttpResponse(const RequestOptions &request)>;

    explicit FakeHttpAdapter(Handler handler = {}) : handler(std::move(handler)) {}

    runtime::Task<HttpResponse> fetch(RequestOptions options) override;
    void close(bool force) override {
        closed = true;
        closedForce = force;
    }

    // An answer of `status` with a JSON or text body and the given headers.
    static HttpResponse answer(const RequestOptions &request, int status, const QByteArray &body = {},
                               HttpHeaders headers = {});

    Handler handler;
    runtime::Duration delay{0};
    std::vector<RequestOptions> requests;
    bool closed = false;
    bool closedForce = false;
};

} // namespace velmor::testing
