/*
 * Turns a server's data and the flags selected, connected and connecting into what a card shows
 * and does: its name, load, latency colour, action button, status texts, border and the next
 * keyboard stop. These are free functions that keep nothing between calls, so a widget can ask
 * again after each change and simply show the answer. Where connected is passed, it is tested
 * first and outranks the other flags. Colours leave here as roles, so the widget still has to look
 * them up in the current theme.
 */
#include "ui/common/server_card_model.h"

#include "repository/models/server_location.h"
#include "ui/common/arrow_keys.h"

#include <QStringList>

#include <cmath>
#include <limits>
#include <vector>

namespace velmor {

namespace {
// An empty string counts as missing, so a blank country falls through to the next source of a name
// instead of showing as blank.
bool present(const std::optional<QString> &text) {
    return text && !text->isEmpty();
}
} // namespace

QString cleanServerId(const QString &id) {
    QString cleaned = id;
    // The prefix is matched in lower case and removed once, before the digits: "wgcanada02"
    // becomes "canada02" here and "canada" after the loop below.
    if (cleaned.startsWith(QLatin1String("wg"))) {
        cleaned.remove(0, 2);
    }
    qsizetype end = cleaned.size();
    while (end > 0 && cleaned.at(end - 1) >= QLatin1Char('0') && cleaned.at(end - 1) <= QLatin1Char('9')) {
        --end;
    }
    cleaned.truncate(end);
    cleaned.replace(QLatin1Char('-'), QLatin1Char(' '));
    // An id such as "wg12" loses everything above, so the untouched id is shown rather than an
    // empty name.
    if (cleaned.isEmpty()) {
        return id;
    }
    QStringList words = cleaned.split(QLatin1Char(' '));
    for (QString &word : words) {
        if (!word.isEmpty()) {
            word = word.left(1).toUpper() + word.mid(1);
        }
    }
    return words.join(QLatin1Char(' '));
}

QString resolveServerDisplayName(const VpnServer &server) {
    if (present(server.country)) {
        if (present(server.city) && *server.city != *server.country) {
            return *server.country + QStringLiteral(" - ") + *server.city;
        }
        return *server.country;
    }
    // An empty result means the table has no name for this id, and the id itself is cleaned up
    // instead.
    const QString legacy = legacyServerCountries().value(server.id);
    if (!legacy.isEmpty()) {
        return legacy;
    }
    return cleanServerId(server.id);
}

int serverLoadPercent(double load) {
    // NaN has to leave before the clamp, which would let it through to the cast, where converting
    // it to int is undefined. Infinities are held to the range by the clamp.
    if (std::isnan(load)) {
        return 0;
    }
    // Rounding comes before the clamp: 0.006 becomes 1 %, 0.004 becomes 0 % and so has no colour,
    // and 1.7 is held to 100 %.
    const double percent = std::round(load * 100);
    return static_cast<int>(std::clamp(percent, 0.0, 100.0));
}

std::optional<ColorRole> serverLoadRole(int percent) {
    if (percent <= 0) {
        return std::nullopt;
    }
    if (percent < 50) {
        return ColorRole::protectedState;
    }
    return percent < 80 ? ColorRole::inProgress : ColorRole::notProtected;
}

ServerPingBadge serverPingBadge(std::optional<qint64> pingMs) {
    if (!pingMs || *pingMs == 0) {
        return {std::nullopt, ColorRole::textSecondary};
    }
    const qint64 ms = *pingMs;
    return {ms, ms < 50 ? ColorRole::protectedState : ms < 150 ? ColorRole::inProgress : ColorRole::notProtected};
}

ColorRole quickConnectPingRole(const QString &latencyText) {
    qint64 value = 0;
    bool anyDigit = false;
    // Other characters are skipped without ending the number, so "12 ms" reads 12 and "1.5" reads
    // 15.
    for (const QChar c : latencyText) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            anyDigit = true;
            // A number too long to hold is simply very slow.
            value = value > (std::numeric_limits<qint64>::max() - 9) / 10 ? std::numeric_limits<qint64>::max()
                                                                          : value * 10 + (c.unicode() - u'0');
        }
    }
    if (!anyDigit) {
        return ColorRole::inactive;
    }
    if (value < 50) {
        return ColorRole::protectedState;
    }
    // The bands match serverPingBadge(): 50 to 149 is the middle one. A "0" in the text is a
    // number here and takes the fast colour, while the badge treats a ping of 0 as unknown.
    return value > 149 ? ColorRole::notProtected : ColorRole::inProgress;
}

std::optional<ServerCardActionButton> serverCardActionButton(bool selected, bool connected, bool connecting) {
    if (connected) {
        return std::nullopt;
    }
    // This test precedes the connecting one, so a card that is not selected offers "Select" even
    // when connecting is set.
    if (!selected) {
        return ServerCardActionButton{&AppLocalizations::serverCardSelectButton, ServerCardAction::select, false};
    }
    if (connecting) {
        return ServerCardActionButton{&AppLocalizations::serverCardConnectingButton, std::nullopt, true};
    }
    return ServerCardActionButton{&AppLocalizations::serverCardConnectButton, ServerCardAction::connect, true};
}

std::optional<ServerCardStatus> serverCardStatusLine(bool connected, bool connecting) {
    if (connected) {
        return ServerCardStatus{&AppLocalizations::serverCardConnectedStatus, ColorRole::protectedState};
    }
    if (connecting) {
        return ServerCardStatus{&AppLocalizations::serverCardConnectingStatus, ColorRole::inProgress};
    }
    return std::nullopt;
}

std::optional<ServerCardStatus> serverCardStatusPill(bool selected, bool connected) {
    if (connected) {
        return ServerCardStatus{&AppLocalizations::serverCardConnectedStatus, ColorRole::protectedState};
    }
    if (selected) {
        return ServerCardStatus{&AppLocalizations::serverCardSelectedStatus, ColorRole::teal};
    }
    return std::nullopt;
}

ServerCardBorder serverCardBorder(bool selected, bool connected) {
    if (connected) {
        return {ColorRole::protectedState, 1.5};
    }
    if (selected) {
        return {ColorRole::teal, 1.5};
    }
    return {std::nullopt, 1};
}

ServerCardKeyOutcome serverCardArrowKey(ServerCardStop current, int key, Qt::LayoutDirection direction,
                                        bool connected) {
    // The vector is in focus order, so the neighbours of an entry are its previous and next stops.
    std::vector<ServerCardStop> stops{ServerCardStop::row, ServerCardStop::favorite};
    if (!connected) {
        stops.push_back(ServerCardStop::action);
    }
    const auto at = std::find(stops.begin(), stops.end(), current);
    // Happens for the action stop on a connected card, which has no such button: the key is left
    // unhandled.
    if (at == stops.end()) {
        return {};
    }
    if (key == endArrowKey(direction)) {
        if (at + 1 == stops.end()) {
            // Handled without a new focus: the key is swallowed, so it does not reach an enclosing
            // widget from the last stop.
            return {true, std::nullopt};
        }
        return {true, *(at + 1)};
    }
    if (key == startArrowKey(direction) && at != stops.begin()) {
        return {true, *(at - 1)};
    }
    return {};
}

} // namespace velmor
