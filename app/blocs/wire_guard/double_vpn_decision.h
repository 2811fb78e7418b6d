#pragma once

#include <QString>

#include <optional>

namespace velmor {

// A connect request held because the connection already leaves through another VPN of ours:
// either the user is asked, or an earlier "stay" on this network is remembered.
struct DoubleVpnHold {
    enum class Kind { ask, rememberedStay };

    Kind kind = Kind::ask;
    QString label;
    std::optional<QString> wifiName;

    friend bool operator==(const DoubleVpnHold &, const DoubleVpnHold &) = default;
};

// The prompt's answers.
enum class DoubleVpnChoice { stay, connectAnyway, bypass };

} // namespace velmor
