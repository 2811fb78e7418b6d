#pragma once

#include <QString>

#include <array>
#include <cstdint>

namespace velmor::wireguard_plugin {

// The tunnel's state as the plug-in reports it. Converts to its Value, so it can be switched on
// and compared with ConnectionStatus::connected and the like.
class ConnectionStatus {
public:
    enum Value : std::uint8_t { connecting, connected, disconnecting, disconnected, blocked, lifted, unknown };

    static constexpr std::array<Value, 7> values{connecting, connected, disconnecting, disconnected,
                                                 blocked,    lifted,    unknown};

    constexpr ConnectionStatus(Value value = unknown) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // The value whose name equals `text` exactly (case-sensitive); unknown for anything else.
    static ConnectionStatus fromString(const QString &text);

    // "connected"
    QString name() const;
    // "ConnectionStatus.connected"
    QString toString() const;

private:
    Value value_;
};

} // namespace velmor::wireguard_plugin
