// What the tray menu says for each connection status, signed in and out, and which words name the
// place it is connected to.

#include "services/tray/tray_content.h"

#include "l10n/app_localizations.h"
#include "testing/qt_printers.h"
#include "ui/tray/desktop_tray_host.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

// Pins down two mappings without a tray or a display: from connection status, language, place and
// sign-in to the tray's texts and action (TrayContent::forState), and from the VPN state to the
// name of the place (DesktopTrayHost::locationText). Tables of cases drive both, and SCOPED_TRACE
// names the row that failed. This helper supplies the texts for a language code. English wording
// is compared with literals, while the German texts are compared with the catalogue itself, so
// that test shows which catalogue was used and not how it is worded.
std::shared_ptr<const AppLocalizations> catalogue(const char *language) {
    return lookupAppLocalizations(AppLocale(QString::fromLatin1(language)));
}

TEST(TrayContentTest, EachStatusSignedInAndOut) {
    struct Case {
        VpnConnectionStatus status;
        bool signedIn;
        QString statusText;
        std::optional<TrayVpnAction> action;
        std::optional<QString> actionLabel;
    };
    using S = VpnConnectionStatus;
    // Signed out wins over the status: the connected row without a sign-in expects neither an
    // action nor a label. A connection still being made already offers disconnect, and one being
    // ended already offers connect.
    const Case cases[] = {
        {S::disconnected, true, "Disconnected", TrayVpnAction::connect, "Connect"},
        {S::connecting, true, "Connecting…", TrayVpnAction::disconnect, "Disconnect"},
        {S::connected, true, "Connected — Zürich", TrayVpnAction::disconnect, "Disconnect"},
        {S::disconnecting, true, "Disconnecting…", TrayVpnAction::connect, "Connect"},
        {S::disconnected, false, "Signed out", std::nullopt, std::nullopt},
        {S::connected, false, "Signed out", std::nullopt, std::nullopt},
    };
    const auto english = catalogue("en");
    for (const Case &c : cases) {
        SCOPED_TRACE(vpnConnectionStatusText(c.status).toStdString() + (c.signedIn ? " signed in" : " signed out"));
        const TrayContent content = TrayContent::forState(c.status, *english, QStringLiteral("Zürich"), c.signedIn);
        EXPECT_EQ(content.status, c.status) << "the status is kept, also signed out";
        EXPECT_EQ(content.statusText, c.statusText);
        // Built from the row's own text, so the connected row expects "VelmorVPN — Connected —
        // Zürich".
        EXPECT_EQ(content.tooltip, QStringLiteral("VelmorVPN — ") + c.statusText);
        EXPECT_EQ(content.action, c.action);
        EXPECT_EQ(content.actionLabel, c.actionLabel);
        EXPECT_EQ(content.openLabel, QStringLiteral("Open VelmorVPN"));
        EXPECT_EQ(content.quitLabel, QStringLiteral("Quit VelmorVPN"));
    }
}

TEST(TrayContentTest, TextsComeFromTheCatalogueAndContentComparesByEveryField) {
    const auto german =
        TrayContent::forState(VpnConnectionStatus::connected, *catalogue("de"), QStringLiteral("Wien"), true);
    const auto english =
        TrayContent::forState(VpnConnectionStatus::connected, *catalogue("en"), QStringLiteral("Wien"), true);
    // Status, place and sign-in are the same on both sides, so the language alone makes the
    // difference.
    EXPECT_NE(german, english);
    EXPECT_EQ(german.statusText, catalogue("de")->trayStatusConnected(QStringLiteral("Wien")));
    EXPECT_EQ(german.actionLabel, catalogue("de")->trayDisconnect());
    EXPECT_EQ(german.quitLabel, catalogue("de")->trayQuit());

    // The right side is built anew, so this holds only if equality goes by value.
    EXPECT_EQ(english,
              TrayContent::forState(VpnConnectionStatus::connected, *catalogue("en"), QStringLiteral("Wien"), true));
    auto other = english;
    // The texts stay those of a connected tray, so a comparison of texts alone would miss this
    // change.
    other.status = VpnConnectionStatus::connecting;
    EXPECT_NE(other, english) << "the status alone makes content differ";
}

TEST(TrayContentTest, LocationIsTheCityElseTheNameElseTheServerId) {
    struct Case {
        const char *name;
        std::optional<QString> city;
        std::optional<QString> serverName;
        std::optional<QString> connectedServerId;
        QString expected;
    };
    // An empty string counts as missing, just like nullopt; otherwise the menu would show a blank
    // place. With neither city, name nor id the answer is empty.
    const Case cases[] = {
        {"city", "Frankfurt", "Germany - Frankfurt 2", "de-fra-2", "Frankfurt"},
        {"no city", std::nullopt, "Germany - Frankfurt 2", "de-fra-2", "Germany - Frankfurt 2"},
        {"empty city", "", "Germany - Frankfurt 2", "de-fra-2", "Germany - Frankfurt 2"},
        {"only the server id", std::nullopt, "", "de-fra-2", "de-fra-2"},
        {"nothing known", std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state for each row, so no field carries over from the row before.
        VpnUiState state;
        state.city = c.city;
        state.serverName = c.serverName;
        state.connectedServerId = c.connectedServerId;
        EXPECT_EQ(DesktopTrayHost::locationText(state), c.expected);
    }
}

} // namespace
} // namespace velmor
