/*
 * Fetches the server list through callEndpoint, which takes its own share of the client and so may
 * outlive this object.
 */
#include "api/vpn_api.h"

namespace velmor::api {

VPNApi::VPNApi(std::shared_ptr<HttpClient> client) : client_(std::move(client)) {}

runtime::Task<TypedResponse<GetVpnServers200Response>> VPNApi::getVpnServers() const {
    return detail::callEndpoint<GetVpnServers200Response>(
        client_, detail::endpointRequest(QStringLiteral("/api/v1/vpn/servers")),
        QStringLiteral("GetVpnServers200Response"));
}

} // namespace velmor::api
