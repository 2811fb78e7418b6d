#pragma once

#include "blocs/auth/auth_cubit_biometric.h"
#include "pending_answer.h"

#include <QPointer>

namespace velmor::screenshots {

// A fingerprint reader that waits for a finger until its fixture goes (then: no match).
class WaitingReader final : public BiometricAuthenticator {
public:
    explicit WaitingReader(PendingAnswer<bool> *pending) : pending_(pending) {}

    runtime::Task<BiometricReadiness> readiness() override { co_return BiometricReadiness::ready; }
    runtime::Task<bool> authenticate(QString) override {
        if (!pending_) {
            co_return false;
        }
        co_return co_await pending_->wait();
    }
    void cancel() override {}

private:
    QPointer<PendingAnswer<bool>> pending_;
};

} // namespace velmor::screenshots
