#pragma once

// Helpers shared by the engine's source files.

#include "l10n/message_code.h"
#include "runtime/errors.h"
#include "runtime/liveness.h"

#include <QString>

#include <chrono>

namespace velmor::wire_guard_internal {

inline const QString kTag = QStringLiteral("WireGuardCubit");

inline qint64 wholeMs(std::chrono::nanoseconds duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

inline QString msText(std::chrono::nanoseconds duration) {
    return QString::number(wholeMs(duration)) + QStringLiteral("ms");
}

inline QString token(MessageCode code) {
    return messageToken(code);
}

// Clears a flag of a still living engine when the scope ends, on every path.
struct ClearOnExit {
    runtime::LivenessGuard alive;
    bool &flag;
    ~ClearOnExit() {
        if (alive) {
            flag = false;
        }
    }
};

// Thrown by a step whose engine went away while it waited; nobody is left to see it.
[[noreturn]] inline void throwEngineGone() {
    throw runtime::StateError(QString::fromLatin1(runtime::state_messages::kVpnEnvironmentTransition));
}

} // namespace velmor::wire_guard_internal
