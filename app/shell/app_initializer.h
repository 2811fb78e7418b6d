#pragma once

#include "api/core/certificate_pinning.h"
#include "runtime/async.h"
#include "runtime/completer.h"
#include "services/security_service.h"

#include <functional>
#include <memory>
#include <optional>

namespace velmor {

class EnvironmentSession;

// The security start-up of one environment session: loads the security policy and the
// certificate pins and initialises the session's pinning manager, once. Concurrent callers
// share the running start-up; after a failure the next call runs it again.
class AppInitializer : public std::enable_shared_from_this<AppInitializer> {
public:
    struct Dependencies {
        // The security service of the session; one over the shared HTTP client when absent.
        std::function<std::shared_ptr<SecurityService>()> makeService;
        // Initialises the current session's pinning manager with the service and the build's
        // pins; CertificatePinningManager's when absent.
        std::function<runtime::Task<void>(std::shared_ptr<SecurityService>, CertificatePinning::PinTable)>
            initializePinning;
        // The pins the build carries (VELMORVPN_CERT_PINS): enforced from the policy's own fetch
        // on; the policy adds to them.
        std::optional<CertificatePinning::PinTable> buildPins;
    };

    // The initializer of the current session; a new one when the session changed.
    static std::shared_ptr<AppInitializer> instance();

    AppInitializer(std::shared_ptr<EnvironmentSession> session, Dependencies dependencies = {});

    const std::shared_ptr<EnvironmentSession> &session() const { return session_; }
    bool isInitialized() const { return initialized_; }
    // The security data the start-up obtained (the defaults after a failed one).
    const std::optional<SecurityData> &securityData() const { return securityData_; }

    // Completes once the start-up has ended; fails only when the pinning manager could not be
    // initialised even with the data at hand.
    runtime::Task<void> initialize();

private:
    static runtime::Task<void> run(std::shared_ptr<AppInitializer> self);

    std::shared_ptr<EnvironmentSession> session_;
    Dependencies dependencies_;
    std::optional<SecurityData> securityData_;
    bool initialized_ = false;
    std::optional<runtime::Future<void>> running_;
};

} // namespace velmor
