#pragma once

#include <QString>

namespace velmor {

// The start-up check of the build's configuration.
class SecurityChecks {
public:
    SecurityChecks() = delete;

    // Throws runtime::StateError with a "CONFIGURATION ERROR" message for an empty backend
    // address or one that names a loopback or emulator host; otherwise checks the built-in
    // certificate pins of the selected environment, whose errors propagate.
    static void validateSecurityConfig(const QString &url);
};

} // namespace velmor
