#include "models/kill_switch_state.h"

#include "wireguard_plugin_platform.h"

namespace velmor::wireguard_plugin {

namespace {
void requireBooleanOrAbsent(const QCborMap &map, const QString &key) {
    const QCborValue value = map.value(key);
    // A key with a null value counts as absent, as on the other side of the socket.
    if (!value.isUndefined() && !value.isNull() && !value.isBool()) {
        throw ReplyFormatError("kill switch state: \"" + key.toStdString() + "\" is not a boolean");
    }
}
} // namespace

KillSwitchState KillSwitchState::fromMap(const QCborMap &map) {
    const QString lockdownKey = QStringLiteral("lockdown");
    requireBooleanOrAbsent(map, lockdownKey);
    requireBooleanOrAbsent(map, QStringLiteral("alwaysOn"));
    KillSwitchState state;
    if (map.value(lockdownKey).isBool()) {
        state.lockdown = map.value(lockdownKey).toBool();
    }
    state.settingsAvailable = map.value(QStringLiteral("settingsAvailable")).isTrue();
    return state;
}

} // namespace velmor::wireguard_plugin
