#pragma once

#include "blocs/auth/auth_cubit_biometric.h"

namespace velmor::testing {

// A machine without a fingerprint reader.
class NoFingerprint final : public BiometricAuthenticator {
public:
    runtime::Task<bool> isAvailable() override { co_return false; }
    runtime::Task<bool> authenticate(QString) override { co_return false; }
};

} // namespace velmor::testing
