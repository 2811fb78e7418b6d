/*
 * Each operation builds a GET request and hands it to callEndpoint with the client and a model
 * name. That name must name the same model as the template argument, or reading a body fails on
 * the mismatch.
 */
#include "api/security_api.h"

namespace velmor::api {

SecurityApi::SecurityApi(std::shared_ptr<HttpClient> client) : client_(std::move(client)) {}

runtime::Task<TypedResponse<SecurityPolicy>> SecurityApi::getSecurityPolicy(QVariantMap extra) const {
    return detail::callEndpoint<SecurityPolicy>(
        client_, detail::endpointRequest(QStringLiteral("/api/v1/security/policy"), extra),
        QStringLiteral("SecurityPolicy"));
}

runtime::Task<TypedResponse<CertificatePins>> SecurityApi::getCertificatePins() const {
    return detail::callEndpoint<CertificatePins>(client_,
                                                 detail::endpointRequest(QStringLiteral("/api/v1/security/cert-pins")),
                                                 QStringLiteral("CertificatePins"));
}

} // namespace velmor::api
