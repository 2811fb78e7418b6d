#pragma once

#include "blocs/auth/auth_cubit_biometric.h"
#include "runtime/completer.h"
#include "runtime/errors.h"

#include <QStringList>

#include <optional>

namespace velmor::testing {

// A fingerprint reader as a test sets it up. `answer` is how a check ends: "match", "no match",
// or the code of the platform error it fails with (biometric_error or fprintd's own). With
// `waits`, a check waits for a finger until finish() or cancel(), as the reader does.
class ScriptedFingerprint final : public BiometricAuthenticator {
public:
    BiometricReadiness ready = BiometricReadiness::ready;
    QString answer = QStringLiteral("match");
    bool waits = false;
    QStringList reasons;
    int cancels = 0;

    runtime::Task<BiometricReadiness> readiness() override { co_return ready; }

    runtime::Task<bool> authenticate(QString reason) override {
        reasons << reason;
        if (waits) {
            finger_.emplace();
            const runtime::Future<void> touched = finger_->future();
            co_await touched;
        }
        if (cancelled_) {
            cancelled_ = false;
            throw runtime::PlatformError(QString::fromLatin1(biometric_error::kCancelled), QStringLiteral("cancelled"));
        }
        if (answer == QLatin1String("match") || answer == QLatin1String("no match")) {
            co_return answer == QLatin1String("match");
        }
        throw runtime::PlatformError(answer, QStringLiteral("scripted"));
    }

    void cancel() override {
        ++cancels;
        if (finger_ && !finger_->isCompleted()) {
            cancelled_ = true;
            finger_->complete();
        }
    }

    bool waiting() const { return finger_ && !finger_->isCompleted(); }
    // The reader reports `answer`.
    void finish() {
        if (finger_) {
            finger_->complete();
        }
    }

private:
    std::optional<runtime::Completer<void>> finger_;
    bool cancelled_ = false;
};

} // namespace velmor::testing
