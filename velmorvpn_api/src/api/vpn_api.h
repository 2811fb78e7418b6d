#pragma once

#include "api/core/http_client.h"
#include "api/typed_response.h"
#include "model/get_vpn_servers200_response.h"

#include <memory>

namespace velmor::api {

// The server list endpoint; same shape and failures as SecurityApi.
class VPNApi {
public:
    explicit VPNApi(std::shared_ptr<HttpClient> client);

    const std::shared_ptr<HttpClient> &client() const { return client_; }

    // GET /api/v1/vpn/servers.
    runtime::Task<TypedResponse<GetVpnServers200Response>> getVpnServers() const;

private:
    std::shared_ptr<HttpClient> client_;
};

} // namespace velmor::api
