// The settings tab over fakes: every toggle drives its owner and, when the write fails, shows the
// owner's value again and says so; sections that come and go; the column's width; sign-out; the
// account rows; the language row and panel, and a language switch at run time.

#include "settings_tab_fakes.h"

#include "l10n/app_localizations.h"
#include "navigation/overlay_host.h"
#include "ui/common/focus_ring.h"
#include "ui/common/localization_root.h"
#include "ui/common/settings_rows.h"
#include "ui/common/slide_over_modal.h"
#include "ui/common/tests/kit_widget_test.h"
#include "ui/common/toast.h"
#include "ui/object_names.h"
#include "ui/settings/language_panel.h"
#include "ui/settings/settings_card.h"
#include "ui/settings/sign_out_action.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using testing::flush;
using testing::StoreAnswer;

// Holds one settings tab in the base fixture's window, with the overlay host on that same window,
// so toasts and slide-over panels land where the tests look for them. The fakes stand in for the
// owners of the settings: they note calls as text in `calls`, and their switches decide how a
// write ends. A test arranges the fakes, calls makeTab(), presses something, then compares the
// calls, the shown value and the toast.
class SettingsTabTest : public testing::KitWidgetTest {
public:
    SettingsTabTest() { window.resize(1000, 700); }
    ~SettingsTabTest() override {
        // Work still waiting on the completer is let go while the fakes and the overlay host
        // exist, since a destructor body runs before the members are destroyed.
        // AChoiceClosesThePanelOnlyOnceItIsStored has completed it by then, so this can be a
        // second completion of the same one.
        if (fakes.pending) {
            fakes.pending->complete();
        }
        flush();
    }

    // Fakes that decide what the tab shows first, such as storedDns, have to be set before this
    // call. Published states and flags such as stillActive and offered may also change afterwards.
    SettingsTab *makeTab() {
        tab = show(new SettingsTab(fakes.sources()));
        flush();
        return tab;
    }
    // No toast gives a null string, which compares equal to an empty one, so an expected toast of
    // {} in the tables means that nothing is shown.
    QString toastShown() const {
        auto *toast = qobject_cast<Toast *>(overlays.shown(OverlayKind::toast));
        return toast ? toast->message() : QString();
    }
    // Asks again after each close, because another toast can be up once the first is gone. The
    // flush lets posted work run before the next look.
    void closeToasts() {
        while (QWidget *shown = overlays.shown(OverlayKind::toast)) {
            overlays.close(shown);
            flush();
        }
    }
    // click() does nothing on a disabled button, and the sign-out test counts on that. It does
    // work on a hidden one, so a test that cares about visibility has to check it separately.
    void press(QAbstractButton *button) {
        button->click();
        flush();
    }
    SettingsToggle *toggle(const char *name) const { return find<SettingsToggle>(name); }

    testing::SettingsTabFakes fakes;
    OverlayHost overlays{&window};
    SettingsTab *tab = nullptr;
};

// Each row gets new fakes and a new tab, then one press. The kill switch, local network,
// auto-connect and tray toggles start off and so ask for 1; DNS and the statistics start on and
// ask for 0.
TEST_F(SettingsTabTest, TogglesDriveTheirOwnersAndFailedWritesGoBackAndSaySo) {
    const QString failed = AppLocalizations::of()->settingsChangeFailed();
    const QString killSwitchFailed = AppLocalizations::of()->vpnKillSwitchChangeFailed();
    struct Case {
        const char *name;
        const char *toggle;
        // Empty for the rows that need nothing beyond the common setup; the loop tests it before
        // the call, since calling an empty std::function throws.
        std::function<void(testing::SettingsTabFakes &)> arrange;
        // The value asked of the owner, not the one that stands afterwards: a refused kill switch
        // still records "killSwitch:1" while the toggle goes back to false.
        QString call;
        bool shownAfter;
        QString toast;
    };
    // The local network row is shown only while the kill switch is on, so its cases publish that
    // state before the tab is built.
    const auto withKillSwitch = [](testing::SettingsTabFakes &f) {
        VpnUiState on;
        on.killSwitchEnabled = true;
        f.vpn->publish(on);
    };
    const Case cases[] = {
        {"kill switch kept", object_names::kSettingsKillSwitchToggle, {}, "killSwitch:1", true, {}},
        {"kill switch refused by the profile", object_names::kSettingsKillSwitchToggle,
         [](auto &f) { f.engineAccepts = false; }, "killSwitch:1", false, killSwitchFailed},
        {"local network kept", object_names::kSettingsAllowLanToggle, withKillSwitch, "allowLan:1", true, {}},
        {"local network refused", object_names::kSettingsAllowLanToggle,
         [&](auto &f) {
             withKillSwitch(f);
             f.engineAccepts = false;
         },
         "allowLan:1", false, killSwitchFailed},
        {"auto-connect stored", object_names::kSettingsAutoConnectToggle, {}, "autoConnect:1", true, {}},
        {"auto-connect refused", object_names::kSettingsAutoConnectToggle,
         [](auto &f) { f.store = StoreAnswer::refuses; }, "autoConnect:1", false, failed},
        {"auto-connect store throws", object_names::kSettingsAutoConnectToggle,
         [](auto &f) { f.store = StoreAnswer::throws; }, "autoConnect:1", false, failed},
        {"DNS off while disconnected: no note", object_names::kSettingsVelmorDnsToggle, {}, "dns:0", false, {}},
        {"DNS off while connected: the reconnect note", object_names::kSettingsVelmorDnsToggle,
         [](auto &f) { f.reconnects = true; }, "dns:0", false,
         AppLocalizations::of()->settingsVelmorDnsReconnectNote()},
        {"DNS store refused: the stored value read back", object_names::kSettingsVelmorDnsToggle,
         [](auto &f) {
             // Both are set on purpose: with a reconnect due as well, the expected toast is still
             // the failure, so a refused write must not bring up the reconnect note.
             f.store = StoreAnswer::refuses;
             f.reconnects = true;
         },
         "dns:0", true, failed},
        {"DNS store throws", object_names::kSettingsVelmorDnsToggle, [](auto &f) { f.store = StoreAnswer::throws; },
         "dns:0", true, failed},
        {"keep in tray stored", object_names::kSettingsKeepInTrayToggle, {}, "keepInTray:1", true, {}},
        {"keep in tray refused", object_names::kSettingsKeepInTrayToggle,
         [](auto &f) { f.store = StoreAnswer::refuses; }, "keepInTray:1", false, failed},
        {"usage statistics", object_names::kSettingsUsageStatisticsToggle, {}, "statistics:0", false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the row with an empty call list and default answers. The tab of the previous row
        // is deleted by now, so nothing built on the old fakes is left.
        fakes = {};
        // The tray toggle needs an available tray and the statistics toggle a loaded choice before
        // they show. Publishing both for all rows lets the visibility check below hold whichever
        // toggle the row names.
        fakes.settings->publish(fakes.settings->state().withTrayAvailable(true));
        fakes.statistics->publish(true);
        if (c.arrange) {
            c.arrange(fakes);
        }
        makeTab();
        SettingsToggle *target = toggle(c.toggle);
        ASSERT_TRUE(target);
        ASSERT_TRUE(target->isVisible());
        press(target);
        // Compares the whole list, so putting the toggle back after a failed write must not reach
        // the owner as a second write.
        EXPECT_EQ(fakes.calls, QStringList{c.call});
        EXPECT_EQ(target->value(), c.shownAfter);
        EXPECT_EQ(toastShown(), c.toast);
        closeToasts();
        // The next tab has toggles with the same object names, so this one has to be gone before
        // they are looked up, and before its fakes are replaced.
        delete tab;
        tab = nullptr;
    }
}

// Two quick presses of a toggle: the first write ends after the second was issued. Only the
// latest write's result speaks: a stale success or failure shows nothing.
TEST_F(SettingsTabTest, OnlyTheLatestWriteOfAToggleSaysWhetherItFailed) {
    const QString failed = AppLocalizations::of()->settingsChangeFailed();
    const QString killSwitchFailed = AppLocalizations::of()->vpnKillSwitchChangeFailed();
    struct Toggle {
        const char *name;
        const char *objectName;
        QString call;
        // The value shown before the first press. The two presses ask for its opposite and then
        // for itself, so a pair of kept writes ends where it began.
        bool before;
        QString failure;
        std::function<void(testing::SettingsTabFakes &)> arrange;
    };
    const Toggle toggles[] = {
        {"kill switch", object_names::kSettingsKillSwitchToggle, "killSwitch", false, killSwitchFailed, {}},
        {"local network", object_names::kSettingsAllowLanToggle, "allowLan", false, killSwitchFailed,
         [](auto &f) {
             VpnUiState on;
             on.killSwitchEnabled = true;
             f.vpn->publish(on);
             f.acceptedKillSwitch = true;
         }},
        {"DNS", object_names::kSettingsVelmorDnsToggle, "dns", true, failed, {}},
        {"auto-connect", object_names::kSettingsAutoConnectToggle, "autoConnect", false, failed, {}},
        {"keep in tray", object_names::kSettingsKeepInTrayToggle, "keepInTray", false, failed,
         [](auto &f) { f.settings->publish(f.settings->state().withTrayAvailable(true)); }},
    };
    struct Outcome {
        const char *name;
        bool firstAccepted;
        bool secondAccepted;
        // Turns round the order in which the held writes end; the order in which they are issued
        // stays the same.
        bool firstEndsLast;
        bool failureShown;
    };
    const Outcome outcomes[] = {
        {"both kept, the first ends in between", true, true, false, false},
        {"the first fails after the second was kept", false, true, true, false},
        {"the first kept, the second fails", true, false, false, true},
    };
    for (const Toggle &t : toggles) {
        for (const Outcome &o : outcomes) {
            SCOPED_TRACE(std::string(t.name) + ": " + o.name);
            fakes = {};
            // Writes now wait in fakes.held, in the order issued, until endWrite() gives them a
            // result. Without this the first could end before the second press.
            fakes.holdWrites = true;
            // Set for each toggle in the table, though it matters to the DNS one alone, which has
            // to start on.
            fakes.storedDns = t.before;
            if (t.arrange) {
                t.arrange(fakes);
            }
            makeTab();
            SettingsToggle *target = toggle(t.objectName);
            ASSERT_TRUE(target && target->isVisible());
            // The expected calls and the final value are both worked out from `before`, so a wrong
            // start would make the later checks meaningless.
            ASSERT_EQ(target->value(), t.before);
            press(target);
            press(target);
            // For the kill switch this is "killSwitch:1", "killSwitch:0", and for DNS "dns:0",
            // "dns:1". The second press has to start from the value already shown, although the
            // first write has not ended.
            EXPECT_EQ(fakes.calls, (QStringList{QStringLiteral("%1:%2").arg(t.call).arg(int(!t.before)),
                                                QStringLiteral("%1:%2").arg(t.call).arg(int(t.before))}));
            ASSERT_EQ(fakes.held.size(), 2u);
            // Index of the write that ends first. In the last outcome it is 1, so the second write
            // ends with false and then the first, index 0, with true: the failure is shown and the
            // toggle rests on the first write's value.
            const std::size_t firstEnds = o.firstEndsLast ? 1 : 0;
            fakes.endWrite(firstEnds, firstEnds == 0 ? o.firstAccepted : o.secondAccepted);
            flush();
            // The other index, 1 or 0. It still names the same write, as ending one leaves the
            // positions in `held` as they were.
            fakes.endWrite(1 - firstEnds, firstEnds == 0 ? o.secondAccepted : o.firstAccepted);
            flush();

            // Gathers all toasts rather than the first, so a stale result that speaks as well
            // would show up as extra text after the " | ".
            QStringList toasts;
            while (QWidget *shown = overlays.shown(OverlayKind::toast)) {
                toasts << toastShown();
                overlays.close(shown);
                flush();
            }
            EXPECT_EQ(toasts.join(QStringLiteral(" | ")).toStdString(),
                      o.failureShown ? t.failure.toStdString() : std::string());
            // A failed latest write shows the value that stands: the first one's.
            EXPECT_EQ(target->value(), o.secondAccepted ? t.before : !t.before);
            delete tab;
            tab = nullptr;
        }
    }
}

TEST_F(SettingsTabTest, TheDnsDescriptionFollowsTheShownValue) {
    // Set before the tab is built, so the first description checked is the one for a stored value
    // of off, not one left by a press.
    fakes.storedDns = false;
    makeTab();
    const auto t = AppLocalizations::of();
    SettingsToggle *dns = toggle(object_names::kSettingsVelmorDnsToggle);
    EXPECT_FALSE(dns->value());
    EXPECT_EQ(dns->accessibleDescription(), t->settingsVelmorDnsOffDescription());
    press(dns);
    EXPECT_TRUE(dns->value());
    EXPECT_EQ(dns->accessibleDescription(), t->settingsVelmorDnsOnDescription());
}

TEST_F(SettingsTabTest, SectionsComeAndGoWithTheirOwners) {
    makeTab();
    // The widgets are looked up once, while hidden, and the same pointers are checked to the end:
    // sections are shown and hidden, not built anew.
    QWidget *lan = toggle(object_names::kSettingsAllowLanToggle);
    QWidget *tray = toggle(object_names::kSettingsKeepInTrayToggle);
    QWidget *statistics = toggle(object_names::kSettingsUsageStatisticsToggle);
    EXPECT_FALSE(lan->isVisible());
    EXPECT_FALSE(tray->isVisible());
    EXPECT_FALSE(find<QWidget>(object_names::kSettingsGeneralHeading)->isVisible());
    EXPECT_FALSE(statistics->isVisible()) << "the choice is not loaded yet";

    VpnUiState state;
    state.killSwitchEnabled = true;
    // Stored as allowed while the row was still hidden, so the toggle has to show true when it
    // appears, without a press.
    state.allowLocalNetwork = true;
    fakes.vpn->publish(state);
    fakes.settings->publish(fakes.settings->state().withTrayAvailable(true).withKeepInTray(true));
    fakes.statistics->publish(false);
    flush();
    EXPECT_TRUE(lan->isVisible());
    EXPECT_TRUE(toggle(object_names::kSettingsAllowLanToggle)->value()) << "the stored value, shown again";
    EXPECT_TRUE(tray->isVisible());
    EXPECT_TRUE(toggle(object_names::kSettingsKeepInTrayToggle)->value());
    EXPECT_TRUE(statistics->isVisible());

    // allowLocalNetwork stays true in this state, so the kill switch alone is what hides the row.
    state.killSwitchEnabled = false;
    fakes.vpn->publish(state);
    flush();
    EXPECT_FALSE(lan->isVisible()) << "kill switch off hides the local network at once";

    // Outside production the statistics are not offered.
    fakes.offered = false;
    // `offered` is a plain flag that tells nobody of its change; publishing makes the tab look
    // again. The choice is loaded at this point, so the row can be hidden only because it is not
    // offered.
    fakes.statistics->publish(true);
    flush();
    EXPECT_FALSE(statistics->isVisible());
    EXPECT_FALSE(find<QWidget>(object_names::kSettingsPrivacyHeading)->isVisible());
}

TEST_F(SettingsTabTest, TheColumnIsLimitedFrom768PixelsOn) {
    makeTab();
    QWidget *viewport = tab->scrollArea()->viewport();
    // The width that the window has beyond the scroll area's viewport. The limit depends on the
    // viewport, so the window is made this much wider than the width under test.
    const int besides = window.width() - viewport->width();
    // One pixel on each side of the limit: at 767 the column has Qt's "no maximum" value, at 768
    // it may be at most 672 wide.
    for (const auto &[available, expected] : {std::pair{767, QWIDGETSIZE_MAX}, std::pair{768, 672}}) {
        SCOPED_TRACE(available);
        window.resize(available + besides, window.height());
        flush();
        // Stops here if the extra width changed with the resize, as the checks below would then be
        // for some other width than the boundary.
        ASSERT_EQ(viewport->width(), available);
        EXPECT_EQ(tab->column()->maximumWidth(), expected);
        EXPECT_LE(tab->column()->width(), expected);
    }
}

TEST_F(SettingsTabTest, SignOutRunsOnceAtATimeAndSaysWhenItFailed) {
    // Holds the sign-out open until complete(), which gives the test a moment in which the button
    // is disabled and a second press can be tried.
    fakes.pending = std::make_shared<runtime::Completer<void>>();
    fakes.logOutFails = true;
    makeTab();
    QPushButton *signOut = find<QPushButton>(object_names::kSettingsSignOut);
    press(signOut);
    EXPECT_FALSE(signOut->isEnabled());
    press(signOut);
    EXPECT_EQ(fakes.calls, QStringList{"logOut"}) << "a second press while it runs does nothing";
    fakes.pending->complete();
    flush();
    EXPECT_TRUE(signOut->isEnabled());
    EXPECT_EQ(toastShown(), AppLocalizations::of()->settingsSignOutFailed());
    // The next part expects no toast at all, so the one just checked must not be left standing.
    closeToasts();

    // Failed, but the session it ran for is gone already: nothing to say.
    fakes.pending.reset();
    // logOutFails is still set and nothing holds the call any more, so this sign-out fails within
    // the press. The missing toast is then due to stillActive alone, and the button must be usable
    // again all the same.
    fakes.stillActive = false;
    press(signOut);
    EXPECT_EQ(toastShown(), QString());
    EXPECT_TRUE(signOut->isEnabled());
}

TEST_F(SettingsTabTest, AccountRowsOpenTheirPanelsAndComingSoonRowsOnlySaySo) {
    makeTab();
    const auto t = AppLocalizations::of();
    struct Case {
        const char *row;
        // Empty for a coming-soon row, which must not reach an owner: the loop then expects an
        // empty call list.
        QString call;
        QString toast;
    };
    const Case cases[] = {
        {object_names::kSettingsAccountSecurityRow, "open:security", {}},
        {object_names::kSettingsActiveSessionsRow, "open:sessions", {}},
        {object_names::kSettingsSplitTunnelRow, {}, t->settingsSplitTunnelComingSoon()},
        {object_names::kSettingsTrustedNetworksRow, {}, t->settingsTrustedNetworksComingSoon()},
        {object_names::kSettingsAddDeviceRow, "open:addDevice", {}},
        {object_names::kSettingsLicencesLink, "open:licences", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.row);
        // One tab serves all rows here, so the list is emptied instead of making new fakes;
        // otherwise the calls of earlier rows would be compared too.
        fakes.calls.clear();
        auto *row = find<QAbstractButton>(c.row);
        ASSERT_TRUE(row);
        press(row);
        EXPECT_EQ(fakes.calls, c.call.isEmpty() ? QStringList{} : QStringList{c.call});
        EXPECT_EQ(toastShown(), c.toast);
        // Running the clock past the notice also clears it for the next row, which may expect no
        // toast.
        if (!c.toast.isEmpty()) {
            // Coming-soon notices go after 3 seconds.
            scheduler.advance(std::chrono::milliseconds(SettingsTab::kComingSoonMs + 1));
            flush();
            EXPECT_EQ(toastShown(), QString());
        }
    }
}

TEST_F(SettingsTabTest, TheProfileHeaderAndVersionFollowTheirOwners) {
    makeTab();
    auto *header = find<ProfileHeader>(object_names::kProfileHeader);
    ASSERT_TRUE(header);
    // The name shown before an account has been published.
    EXPECT_EQ(header->shownName(), QStringLiteral("User"));
    AuthUiState account;
    account.firstName = QStringLiteral("Ada");
    account.email = QStringLiteral("ada@example.test");
    fakes.account->publish(account);
    fakes.settings->publish(fakes.settings->state().withVersion(QStringLiteral("1.2.3 (45)")));
    flush();
    EXPECT_EQ(header->shownName(), QStringLiteral("Ada"));
    EXPECT_EQ(header->shownEmail(), QStringLiteral("ada@example.test"));
    // The accessible name has to be the bare version, while the visible text need only contain it
    // and may carry more around it.
    EXPECT_EQ(find<QLabel>(object_names::kSettingsVersionValue)->accessibleName(), QStringLiteral("1.2.3 (45)"));
    EXPECT_TRUE(find<QLabel>(object_names::kSettingsVersionValue)->text().contains(QStringLiteral("1.2.3 (45)")));
}

// --- Language -------------------------------------------------------------------------------------

class LanguagePanelTest : public SettingsTabTest {
public:
    // Builds the tab itself, so fakes are arranged before the call. It uses EXPECT because ASSERT
    // cannot return from a function with a result; callers assert the pointer before using it.
    LanguagePanel *openPanel() {
        makeTab();
        press(find<QAbstractButton>(object_names::kLanguageSelector));
        auto *panel = find<LanguagePanel>(object_names::kLanguagePanel);
        EXPECT_TRUE(panel);
        return panel;
    }
    // The options announced as checked, by code.
    static QStringList checkedOptions(LanguagePanel &panel) {
        QStringList checked;
        // The device row is not among shownCodes() and is put first by hand. Rows that the search
        // has hidden are left out, so a check on one of them would go unnoticed.
        for (const QString &code : QStringList{QStringLiteral("device")} + panel.shownCodes()) {
            if (QAccessible::queryAccessibleInterface(panel.option(code))->state().checked) {
                checked << code;
            }
        }
        return checked;
    }
};

TEST_F(LanguagePanelTest, SearchNarrowsTheRowsAndSaysWhenNothingMatches) {
    LanguagePanel *panel = openPanel();
    ASSERT_TRUE(panel);
    // Nine languages, not counting the device row.
    EXPECT_EQ(panel->shownCodes().size(), 9);
    EXPECT_EQ(checkedOptions(*panel), QStringList{"device"}) << "no stored choice: the device's language";
    // Typed with a leading blank and in capitals, so the search has to trim and ignore case.
    // "germ" is not part of the code "de", so the match is made on a name.
    QTest::keyClicks(panel->searchField(), QStringLiteral(" GERM"));
    flush();
    EXPECT_EQ(panel->shownCodes(), QStringList{"de"});
    panel->searchField()->setText(QStringLiteral("  xyz "));
    flush();
    EXPECT_TRUE(panel->shownCodes().isEmpty());
    EXPECT_TRUE(panel->noMatches()->isVisible());
    // The message quotes the search without the blanks around it.
    EXPECT_EQ(panel->noMatches()->text(), AppLocalizations::of()->languagePanelNoMatches(QStringLiteral("xyz")));
    EXPECT_TRUE(panel->option("device")->isVisible()) << "the device row stays whatever the search";
}

TEST_F(LanguagePanelTest, AChoiceClosesThePanelOnlyOnceItIsStored) {
    // Keeps the store of the choice open, so the panel can be looked at between the press and the
    // end of the write.
    fakes.pending = std::make_shared<runtime::Completer<void>>();
    LanguagePanel *panel = openPanel();
    ASSERT_TRUE(panel);
    press(panel->option("fr"));
    EXPECT_EQ(fakes.calls, QStringList{"locale:fr"});
    EXPECT_TRUE(find<LanguagePanel>(object_names::kLanguagePanel)) << "still open while the choice is stored";
    fakes.pending->complete();
    flush();
    // deleteLater() takes effect when its DeferredDelete event is delivered. No event loop is
    // running in the test, so that kind of event is sent by name.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(overlays.shown(OverlayKind::slideOver));
    EXPECT_EQ(fakes.settings->state().localeCode, QStringLiteral("fr"));
}

TEST_F(LanguagePanelTest, OptionsAreRadioButtonsCheckedByTheStoredChoiceAlone) {
    // Never completed in the test body, so the choice of "fr" stays unstored to the end; the
    // fixture's destructor lets it go.
    fakes.pending = std::make_shared<runtime::Completer<void>>();
    LanguagePanel *panel = openPanel();
    ASSERT_TRUE(panel);
    for (const QString &code : QStringList{QStringLiteral("device")} + panel->shownCodes()) {
        SCOPED_TRACE(code.toStdString());
        QAccessibleInterface *node = QAccessible::queryAccessibleInterface(panel->option(code));
        EXPECT_EQ(node->role(), QAccessible::RadioButton);
        EXPECT_TRUE(node->state().checkable);
        EXPECT_FALSE(node->text(QAccessible::Name).isEmpty());
    }
    press(panel->option("fr"));
    EXPECT_EQ(fakes.calls, QStringList{"locale:fr"});
    EXPECT_EQ(checkedOptions(*panel), QStringList{"device"}) << "not before the choice is stored";
    // A choice stored from elsewhere moves the check.
    fakes.settings->publish(fakes.settings->state().withLocaleCode(QStringLiteral("ja")));
    flush();
    // A list with one entry also shows that the device row has lost its check and that the
    // unfinished "fr" has not gained one.
    EXPECT_EQ(checkedOptions(*panel), QStringList{"ja"});
}

TEST_F(LanguagePanelTest, AChoiceThatIsNotStoredKeepsThePanelOpenAndSaysSo) {
    fakes.store = StoreAnswer::throws;
    LanguagePanel *panel = openPanel();
    ASSERT_TRUE(panel);
    press(panel->option("de"));
    EXPECT_TRUE(find<LanguagePanel>(object_names::kLanguagePanel));
    EXPECT_EQ(checkedOptions(*panel), QStringList{"device"});
    EXPECT_EQ(toastShown(), AppLocalizations::of()->settingsChangeFailed());
    // No value means that the device's language is used, as it was before the failed choice.
    EXPECT_EQ(fakes.settings->state().localeCode, std::nullopt);
}

TEST_F(SettingsTabTest, SwitchingToArabicTurnsTheWindowRightToLeftAndRereadsTheTexts) {
    LocalizationRoot root;
    // Fixes the language before the tab is built, so the literal "Settings" below does not depend
    // on the language of the machine.
    root.setOverride(AppLocale(QStringLiteral("en")));
    makeTab();
    auto *title = find<QLabel>(object_names::kSettingsTitle);
    ASSERT_EQ(title->text(), QStringLiteral("Settings"));

    root.setOverride(AppLocale(QStringLiteral("ar")));
    // The application's direction is checked before the flush, the window and its texts after it,
    // since those follow through posted events.
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft) << "at once";
    flush();
    const auto arabic = AppLocalizations::of();
    EXPECT_EQ(window.layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(title->text(), arabic->navSettings());
    EXPECT_EQ(toggle(object_names::kSettingsKillSwitchToggle)->accessibleName(), arabic->settingsKillSwitchTitle());
    EXPECT_EQ(find<QPushButton>(object_names::kSettingsSignOut)->text(), arabic->settingsSignOutButton());

    // Back again on the same tab, which shows that the texts and the direction follow both ways.
    root.setOverride(AppLocale(QStringLiteral("en")));
    flush();
    EXPECT_EQ(window.layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(title->text(), QStringLiteral("Settings"));
}

TEST_F(SettingsTabTest, TheLocalNetworkRowIsIndentedOnItsLeadingSide) {
    LocalizationRoot root;
    root.setOverride(AppLocale(QStringLiteral("en")));
    makeTab();
    VpnUiState state;
    state.killSwitchEnabled = true;
    fakes.vpn->publish(state);
    flush();
    // Gives the row's place in window coordinates, so two rows can be compared even if they have
    // different parents.
    const auto span = [this](const char *name) {
        QWidget *row = toggle(name);
        return QRect(row->mapTo(&window, QPoint(0, 0)), row->size());
    };
    struct Case {
        const char *stem;
        int leftGap;
        int rightGap;
    };
    // Each row switches the language of the shown tab, so the indent follows a change both ways.
    const Case cases[] = {
        {"ar", 0, design::Spacing::l},
        {"en", design::Spacing::l, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stem);
        root.setOverride(AppLocale(QString::fromLatin1(c.stem)));
        flush();
        const QRect killSwitch = span(object_names::kSettingsKillSwitchToggle);
        const QRect lan = span(object_names::kSettingsAllowLanToggle);
        // In English the local network row starts one Spacing::l further right and both rows end
        // together; in Arabic the gap moves to the right edge. QRect::right() is one less than
        // left plus width, but for both rows alike, so the difference is exact.
        EXPECT_EQ(lan.left() - killSwitch.left(), c.leftGap);
        EXPECT_EQ(killSwitch.right() - lan.right(), c.rightGap);
    }
}

// The columns of `image` whose pixels in rows `top`..`bottom` differ from the pixel at (0, top).
std::pair<int, int> inkedColumns(const QImage &image, int top, int bottom, int inset = 0) {
    // The ground is taken at (inset, top), so that pixel must lie on plain background. `inset`
    // leaves out that many columns at both sides, such as a button's outline.
    const QRgb ground = image.pixel(inset, top);
    int first = -1;
    int last = -1;
    for (int x = inset; x < image.width() - inset; ++x) {
        for (int y = top; y <= bottom; ++y) {
            // Compares grey levels and asks for a difference of more than 40 out of 255, so faint
            // smoothing at the edge of a letter does not count as ink.
            if (qAbs(qGray(image.pixel(x, y)) - qGray(ground)) > 40) {
                first = first < 0 ? x : first;
                last = x;
                break;
            }
        }
    }
    // Stays {-1, -1} when nothing is drawn, so callers check `first` before trusting the pair.
    return {first, last};
}

TEST_F(SettingsTabTest, TheAboutCardKeepsItsValuesInOrderAndAtTheRowEndsInBothDirections) {
    LocalizationRoot root;
    makeTab();
    fakes.settings->publish(fakes.settings->state().withVersion(QStringLiteral("1.4.2 (318)")));
    flush();
    for (const char *stem : {"ar", "en"}) {
        SCOPED_TRACE(stem);
        root.setOverride(AppLocale(QString::fromLatin1(stem)));
        flush();
        const bool rightToLeft = window.layoutDirection() == Qt::RightToLeft;
        ASSERT_EQ(rightToLeft, QByteArray(stem) == "ar");

        // The version reads "1.4.2 (318)" left to right, its bracket not moved to the front.
        auto *version = find<QLabel>(object_names::kSettingsVersionValue);
        EXPECT_EQ(version->accessibleName(), QStringLiteral("1.4.2 (318)"));
        // Lays the label's text out again with its own font and direction, because a QLabel does
        // not tell where its characters end up. The base direction matters: it decides the side on
        // which brackets and other neutral characters fall.
        QTextLayout layout(version->text(), version->font());
        QTextOption option;
        option.setTextDirection(version->layoutDirection());
        layout.setTextOption(option);
        layout.beginLayout();
        const QTextLine line = layout.createLine();
        layout.endLayout();
        // Cursor places inside the value, where no run boundary makes them ambiguous.
        const int minor = int(version->text().indexOf(u'4'));
        const int build = int(version->text().indexOf(u'3'));
        EXPECT_LT(line.cursorToX(minor), line.cursorToX(build));

        // The host row sits inside the card's padding, its host drawn at the row's end.
        auto *hostRow = find<QWidget>(object_names::kEnvironmentHostRow);
        // Counts on the card being exactly two parents above the row; the cast gives null, and the
        // assertion stops the test, if the nesting changes.
        auto *card = qobject_cast<SettingsCard *>(hostRow->parentWidget()->parentWidget());
        ASSERT_TRUE(card);
        const QRect inCard(hostRow->mapTo(card, QPoint(0, 0)), hostRow->size());
        EXPECT_GE(inCard.left(), design::Spacing::l);
        // right() is the last column inside the rectangle. A card 100 wide has columns 0 to 99, so
        // with a padding of p the row may reach column 99 - p.
        EXPECT_LE(inCard.right(), card->width() - 1 - design::Spacing::l);
        auto *host = find<QLabel>(object_names::kEnvironmentHostValue);
        // Takes the picture of the row and cuts the host out of it. Comparing positions with
        // pixels this way needs a device pixel ratio of 1.
        const QImage row = hostRow->grab().toImage();
        const QRect hostSpan(host->mapTo(hostRow, QPoint(0, 0)), host->size());
        const auto [first, last] = inkedColumns(row.copy(hostSpan), 0, hostSpan.height() - 1);
        ASSERT_GE(first, 0) << "the host is drawn";
        if (rightToLeft) {
            // Allows for the small gap beside a letter: the ink may start in columns 0 to 2, or
            // for left to right end in the last three, 97 to 99 of a label 100 wide.
            EXPECT_LE(first, 2);
        } else {
            EXPECT_GE(last, hostSpan.width() - 3);
        }

        // Sign Out's icon and label are one centred group, the icon on the start side.
        auto *signOut = qobject_cast<SignOutButton *>(find<QPushButton>(object_names::kSettingsSignOut));
        ASSERT_TRUE(signOut);
        const SignOutButton::Placement placed = signOut->placement();
        // An empty icon rectangle would drop out of the union below, and the centring check would
        // then pass on the label alone.
        ASSERT_FALSE(placed.icon.isEmpty());
        EXPECT_EQ(rightToLeft, placed.icon.left() > placed.label.right());
        EXPECT_NEAR((placed.icon | placed.label).center().x(), signOut->width() / 2, 1);
        const QImage button = signOut->grab().toImage();
        const int middle = button.height() / 2;
        // Looks at nine rows around the middle and skips four columns at each side, which keeps
        // the button's outline out of the result.
        const auto [inkFrom, inkTo] = inkedColumns(button, middle - 4, middle + 4, 4);
        // Wider tolerance than for the placement, as icon and letters do not fill their rectangles
        // to the edge.
        EXPECT_NEAR((inkFrom + inkTo) / 2, signOut->width() / 2, 3) << "drawn where placed";
    }
}

} // namespace
} // namespace velmor
