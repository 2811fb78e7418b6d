#pragma once

#include "core/models/vpn_server.h"
#include "ui/common/color_roles.h"

#include <QString>
#include <Qt>

#include <optional>

namespace velmor {

// The name a server row shows: "<country> - <city>" (or the country alone when the city is
// missing or the same), else the legacy location table's country for the id, else the cleaned
// id ("wgcanada02" reads "Canada", "nl-amsterdam" "Nl Amsterdam").
QString resolveServerDisplayName(const VpnServer &server);

// The id without a leading "wg" and trailing digits, "-" read as a blank and each word
// capitalised; the id itself when nothing is left.
QString cleanServerId(const QString &id);

// Load as a whole percent, rounded and held to 0..100.
int serverLoadPercent(double load);

// The colour of the load indicator; none for 0 %, when the card shows no load at all.
std::optional<ColorRole> serverLoadRole(int percent);

// The latency badge of a server card: "..." in the secondary text colour while the ping is
// unknown or 0, else the ping in milliseconds coloured by its speed.
struct ServerPingBadge {
    std::optional<qint64> pingMs; // none shows "..."
    ColorRole role;

    friend bool operator==(const ServerPingBadge &, const ServerPingBadge &) = default;
};
ServerPingBadge serverPingBadge(std::optional<qint64> pingMs);

// The colour of a quick-connect card's latency text: its digits read as one number; no digits
// (such as "N/A") give the fixed grey.
ColorRole quickConnectPingRole(const QString &latencyText);

enum class ServerCardAction { select, connect };

// The card's action button: "Select" (outlined) while not selected; once selected a filled
// "Connect", or a disabled "Connecting..." while connecting.
struct ServerCardActionButton {
    CatalogueText label;
    std::optional<ServerCardAction> action; // none: disabled
    bool filled = false;
};
// None on a connected card, which shows only its "Connected" pill.
std::optional<ServerCardActionButton> serverCardActionButton(bool selected, bool connected, bool connecting);

// A text in a colour: the status line under the name and the status pills.
struct ServerCardStatus {
    CatalogueText text;
    ColorRole role;
};
// Under the name: "Connected" or "Connecting..."; none otherwise.
std::optional<ServerCardStatus> serverCardStatusLine(bool connected, bool connecting);
// The pill of the second line: "Connected" over the full width, or "Selected" beside the action
// button; none on a card that is neither.
std::optional<ServerCardStatus> serverCardStatusPill(bool selected, bool connected);

// The card's border: the role's colour 1.5 pixels wide while connected or selected, else the
// theme's border colour (no role) 1 pixel wide.
struct ServerCardBorder {
    std::optional<ColorRole> role;
    qreal width = 1;
};
ServerCardBorder serverCardBorder(bool selected, bool connected);

// The card's keyboard stops, in focus order; the action button is one only while not connected.
enum class ServerCardStop { row, favorite, action };

// What an arrow key does on the card: the end arrow key moves to the next stop and is consumed
// on the last one; the start arrow key moves to the previous stop and passes on from the first
// one (to the enclosing list), as does every other key.
struct ServerCardKeyOutcome {
    bool handled = false;
    std::optional<ServerCardStop> focus; // where the focus goes, when it moves

    friend bool operator==(const ServerCardKeyOutcome &, const ServerCardKeyOutcome &) = default;
};
ServerCardKeyOutcome serverCardArrowKey(ServerCardStop current, int key, Qt::LayoutDirection direction, bool connected);

} // namespace velmor
