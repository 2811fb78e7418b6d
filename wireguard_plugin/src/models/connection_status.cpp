/*
 * Converts between tunnel states and their text names. The names are spelled once, in nameOf, and
 * fromString finds a state by comparing the text with each of those names, so reading and printing
 * cannot disagree.
 */
#include "models/connection_status.h"

namespace velmor::wireguard_plugin {

namespace {
const char *nameOf(ConnectionStatus::Value value) {
    switch (value) {
    case ConnectionStatus::connecting:
        return "connecting";
    case ConnectionStatus::connected:
        return "connected";
    case ConnectionStatus::disconnecting:
        return "disconnecting";
    case ConnectionStatus::disconnected:
        return "disconnected";
    case ConnectionStatus::blocked:
        return "blocked";
    case ConnectionStatus::lifted:
        return "lifted";
    case ConnectionStatus::unknown:
        return "unknown";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "unknown";
}
} // namespace

ConnectionStatus ConnectionStatus::fromString(const QString &text) {
    // A state left out of values would print its name but read back as unknown.
    for (const Value value : values) {
        if (text == QLatin1String(nameOf(value))) {
            return value;
        }
    }
    return unknown;
}

QString ConnectionStatus::name() const {
    return QString::fromLatin1(nameOf(value_));
}

QString ConnectionStatus::toString() const {
    return QStringLiteral("ConnectionStatus.") + name();
}

} // namespace velmor::wireguard_plugin
