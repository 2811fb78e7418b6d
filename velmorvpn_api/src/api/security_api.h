#pragma once

#include "api/core/http_client.h"
#include "api/typed_response.h"
#include "model/certificate_pins.h"
#include "model/security_policy.h"

#include <QVariantMap>

#include <memory>

namespace velmor::api {

// The security policy and certificate pins endpoints. Holds only the client it was given (the
// environment session's shared client); calls may overlap and may outlive this object.
//
// Every operation fails with HttpClientError: the client's own failures unchanged; kind
// badResponse for an answer whose status is not 2xx (the raw answer attached); kind unknown
// when the body cannot be read as the model (the ModelReadError or DeserializeError as inner).
class SecurityApi {
public:
    explicit SecurityApi(std::shared_ptr<HttpClient> client);

    const std::shared_ptr<HttpClient> &client() const { return client_; }

    // GET /api/v1/security/policy. `extra` is merged into the request's extra data after the
    // "secure" entry (a caller's key wins), e.g. "accountOwner" and "authRevision".
    runtime::Task<TypedResponse<SecurityPolicy>> getSecurityPolicy(QVariantMap extra = {}) const;
    // GET /api/v1/security/cert-pins.
    runtime::Task<TypedResponse<CertificatePins>> getCertificatePins() const;

private:
    std::shared_ptr<HttpClient> client_;
};

} // namespace velmor::api
