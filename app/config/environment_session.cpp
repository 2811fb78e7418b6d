/*
 * Keeps the process's current session in one static slot, filled on first use and replaced by
 * makeCurrent. Code that still holds an older session by shared_ptr can go on calling it after the
 * swap; its guards throw StateError once retire has run, and nothing sets the active flag again.
 */
#include "config/environment_session.h"

#include "runtime/errors.h"

namespace velmor {

namespace {

std::shared_ptr<EnvironmentSession> &currentSession() {
    static std::shared_ptr<EnvironmentSession> session;
    return session;
}

} // namespace

EnvironmentSession::EnvironmentSession(AppEnvironment environment) : environment_(environment) {}

std::shared_ptr<EnvironmentSession> EnvironmentSession::current() {
    auto &session = currentSession();
    if (!session) {
        makeCurrent(AppEnvironment::selected());
    }
    return session;
}

void EnvironmentSession::requireActive() const {
    if (!active_) {
        throw runtime::StateError(QString::fromUtf8(runtime::state_messages::kSessionEnded));
    }
}

void EnvironmentSession::requireWritable() const {
    requireActive();
    if (!writable_) {
        throw runtime::StateError(QString::fromUtf8(runtime::state_messages::kAccountTransition));
    }
}

bool EnvironmentSession::retire() {
    active_ = false;
    return active_;
}

QString EnvironmentSession::storageKey(const QString &key) const {
    return QStringLiteral("env_") + environment_.name() + QLatin1Char('_') + key;
}

void EnvironmentSession::retireCurrent() {
    if (auto &session = currentSession()) {
        session->retire();
    }
}

// Swaps the slot only: the replaced session keeps its active flag, so retireCurrent must come
// first when its holders have to be stopped.
void EnvironmentSession::makeCurrent(AppEnvironment environment) {
    currentSession() = std::make_shared<EnvironmentSession>(environment);
}

} // namespace velmor
