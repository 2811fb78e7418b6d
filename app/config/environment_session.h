#pragma once

#include "config/app_environment.h"

#include <QString>

#include <memory>

namespace velmor {

// One live use of an environment by this process. Per-session objects are made for the
// current session and cached against this object, so sessions compare by identity only
// (hold them by shared_ptr; they cannot be copied).
class EnvironmentSession {
public:
    // Born active and writable.
    explicit EnvironmentSession(AppEnvironment environment);
    EnvironmentSession(const EnvironmentSession &) = delete;
    EnvironmentSession &operator=(const EnvironmentSession &) = delete;

    // The current session; the first call makes one for the selected environment. Throws
    // runtime::StateError when the build's environment cannot be resolved.
    static std::shared_ptr<EnvironmentSession> current();

    AppEnvironment environment() const { return environment_; }
    bool isActive() const { return active_; }
    bool isWritable() const { return writable_; }
    // Freezes or thaws storage writes during an environment transaction.
    void setWritable(bool writable) { writable_ = writable; }

    // Guards for code that resumes after a wait: throw runtime::StateError with the fixed
    // messages when the session has ended or its writes are frozen.
    void requireActive() const;
    void requireWritable() const;

    // Ends the session for good. Returns the new value of the active flag (false).
    bool retire();

    // "env_<environment name>_<key>".
    QString storageKey(const QString &key) const;

private:
    friend class AppEnvironment;
    static void retireCurrent();
    static void makeCurrent(AppEnvironment environment);

    AppEnvironment environment_;
    bool active_ = true;
    bool writable_ = true;
};

} // namespace velmor
