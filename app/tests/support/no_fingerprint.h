#pragma once

#include "blocs/auth/auth_cubit_biometric.h"

namespace velmor::testing {

// A machine without a fingerprint reader.
class NoFingerprint final : public BiometricAuthenticator {
public:
    runtime::Task<BiometricReadiness> readiness() override { co_return BiometricReadiness::noReader; }
    runtime::Task<bool> authenticate(QString) override { co_return false; }
    void cancel() override {}
};

} // namespace velmor::testing
