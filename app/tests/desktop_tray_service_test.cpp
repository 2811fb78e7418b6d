// The tray service over fake adapters, in virtual time: what the icon, its menu and the window
// get, one change at a time; menu clicks; and quitting, which stops the VPN first.

#include "services/tray/desktop_tray_service.h"

#include "l10n/app_localizations.h"
#include "support/tray_fakes.h"
#include "testing/console_capture.h"
#include "testing/virtual_time.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using runtime::Completer;
using runtime::Task;
using testing::ConsoleCapture;
using testing::FakeTrayAdapter;
using testing::FakeWindowAdapter;
using testing::flush;

// The wording and the place are fixed to English and Frankfurt, so the tests can compare whole
// labels. Passing false for signedIn leaves the VPN action out of the menu, whatever the status.
TrayContent contentFor(VpnConnectionStatus status, bool signedIn = true) {
    return TrayContent::forState(status, *lookupAppLocalizations(AppLocale(QStringLiteral("en"))),
                                 QStringLiteral("Frankfurt"), signedIn);
}

// The service under test gets fake adapters and callbacks that read the fields below, so a test
// can change how the VPN behaves while the service is running. The service queues its work, so a
// result shows only after flush().
class DesktopTrayServiceTest : public testing::VirtualTimeTest {
protected:
    // The default member initialisers have run before this body, so tray and window already exist
    // when they are handed over, although they are declared further down.
    DesktopTrayServiceTest() {
        service = DesktopTrayService::create(
            [this]() -> Task<void> {
                ++connects;
                co_return;
            },
            [this]() -> Task<void> {
                ++disconnects;
                // The coroutine parks on a completer whose copy goes into pendingDisconnects, so
                // the destructor can end it later. Once completed, it goes on to the check below
                // and may still set stopped.
                if (disconnectHangs) {
                    Completer<void> never;
                    pendingDisconnects.push_back(never);
                    co_await never.future();
                }
                if (disconnectStops) {
                    stopped = true;
                }
            },
            tray, [this] { return stopped; }, window);
    }
    ~DesktopTrayServiceTest() override {
        // Let hanging disconnects end so no coroutine outlives the test's scheduler.
        for (auto &pending : pendingDisconnects) {
            pending.complete();
        }
        // The resumed coroutines write to members of this fixture, so they must run to their end
        // here, while those members still exist.
        flush();
    }

    // Brings the icon up and then forgets the calls that took, so a test's counts start at zero.
    // With the icon already shown, only the content changes. A failed ASSERT returns from this
    // helper alone: the calls stay uncleared and the calling test goes on.
    void show(VpnConnectionStatus status) {
        (void)service->setContent(contentFor(status));
        (void)service->setEnabled(true);
        flush();
        ASSERT_TRUE(service->iconShown());
        tray->calls.clear();
        window->calls.clear();
    }

    std::shared_ptr<FakeTrayAdapter> tray = std::make_shared<FakeTrayAdapter>();
    std::shared_ptr<FakeWindowAdapter> window = std::make_shared<FakeWindowAdapter>();
    std::shared_ptr<DesktopTrayService> service;
    int connects = 0;
    int disconnects = 0;
    // What the service is told when it asks whether the VPN is down. True by default, so a test
    // that expects quit to disconnect has to clear it first.
    bool stopped = true;
    bool disconnectHangs = false;
    // False models a disconnect that returns normally although the VPN still runs or blocks.
    bool disconnectStops = true;
    std::vector<Completer<void>> pendingDisconnects;
};

TEST_F(DesktopTrayServiceTest, ShowsTheIconWithTheMenuInOrderAndPreventsClosing) {
    (void)service->setContent(contentFor(VpnConnectionStatus::connected));
    flush();
    // The content set before enabling is not lost: the menu checked below is built from it once
    // the icon is turned on.
    EXPECT_TRUE(tray->calls.isEmpty()) << "content applies only while the icon is shown";

    (void)service->setEnabled(true);
    flush();
    EXPECT_TRUE(service->iconShown());
    // The icon comes first because it is the step that can fail; the menu and tooltip follow only
    // when it succeeded.
    EXPECT_EQ(tray->calls, (QStringList{"setIcon", "setContextMenu", "setToolTip"}));
    EXPECT_EQ(tray->labels(),
              (QStringList{"Connected — Frankfurt", "--", "Disconnect", "Open VelmorVPN", "--", "Quit VelmorVPN"}));
    // An assertion, not an expectation, because the lines below index the menu up to entry 5.
    // Entries 1 and 4 are the separators, shown as "--" in the labels.
    ASSERT_EQ(tray->menu.size(), 6);
    EXPECT_EQ(tray->menu[0].key, QStringLiteral("status"));
    // The status row only informs, so it must not be clickable.
    EXPECT_TRUE(tray->menu[0].disabled);
    EXPECT_EQ(tray->menu[2].key, QStringLiteral("vpn_action"));
    EXPECT_EQ(tray->menu[3].key, QStringLiteral("open"));
    EXPECT_EQ(tray->menu[5].key, QStringLiteral("quit"));
    EXPECT_FALSE(tray->menu[5].disabled);
    EXPECT_EQ(tray->tooltip, QStringLiteral("VelmorVPN — Connected — Frankfurt"));
    EXPECT_EQ(window->calls, QStringList{"preventClose"});

    // Asked again while shown: nothing happens.
    (void)service->setEnabled(true);
    flush();
    EXPECT_EQ(tray->count(QStringLiteral("setIcon")), 1);

    // Signed out: no action entry.
    (void)service->setContent(contentFor(VpnConnectionStatus::disconnected, false));
    flush();
    // The separators stay in place around the missing action: five entries instead of six.
    EXPECT_EQ(tray->labels(), (QStringList{"Signed out", "--", "Open VelmorVPN", "--", "Quit VelmorVPN"}));

    (void)service->setEnabled(false);
    flush();
    EXPECT_FALSE(service->iconShown());
    EXPECT_FALSE(tray->shown);
    EXPECT_FALSE(window->preventClose);
    // With preventClose lifted, the fake lets the close through and records it as "closed".
    window->close();
    EXPECT_EQ(window->calls.last(), QStringLiteral("closed"));
}

// Setting a menu has a visible effect on the desktop, so the service must skip content equal to
// what it has applied. show() has cleared the calls, so the counts here cover only the changes
// made in this test.
TEST_F(DesktopTrayServiceTest, EqualContentIsAppliedOnce) {
    show(VpnConnectionStatus::disconnected);
    (void)service->setContent(contentFor(VpnConnectionStatus::connecting));
    (void)service->setContent(contentFor(VpnConnectionStatus::connecting));
    // Both requests are queued before this flush, yet they lead to a single menu update.
    flush();
    EXPECT_EQ(tray->count(QStringLiteral("setContextMenu")), 1);
    EXPECT_EQ(tray->labels().first(), QStringLiteral("Connecting…"));

    // The same content again later changes nothing; a different one is applied.
    (void)service->setContent(contentFor(VpnConnectionStatus::connecting));
    flush();
    EXPECT_EQ(tray->count(QStringLiteral("setContextMenu")), 1);
    (void)service->setContent(contentFor(VpnConnectionStatus::connected));
    flush();
    EXPECT_EQ(tray->count(QStringLiteral("setContextMenu")), 2);
}

// An icon that cannot be set must leave nothing half done: the tray entry is destroyed again and
// the window stays closable. The service must also remember that the icon is not up, so that a
// repeated request is a new try.
TEST_F(DesktopTrayServiceTest, AFailingIconSetIsUndoneAndTriedAgainByTheNextReconcile) {
    struct Case {
        const char *name;
        bool trayAvailable;
        // How many setIcon calls the fake refuses before it accepts one. With 1, the first try
        // fails and the second succeeds.
        int failingIconSets;
    };
    for (const Case &c : {Case{"the icon is refused", true, 1}, Case{"no tray on the desktop", false, 0}}) {
        SCOPED_TRACE(c.name);
        tray = std::make_shared<FakeTrayAdapter>();
        window = std::make_shared<FakeWindowAdapter>();
        service = DesktopTrayService::create([]() -> Task<void> { co_return; }, []() -> Task<void> { co_return; }, tray,
                                             [] { return true; }, window);
        // The fake's behaviour is set after the service is created but before the icon is first
        // asked for, so the first setIcon already meets it.
        tray->available = c.trayAvailable;
        tray->failingIconSets = c.failingIconSets;
        ConsoleCapture console;
        (void)service->setContent(contentFor(VpnConnectionStatus::disconnected));
        (void)service->setEnabled(true);
        flush();
        EXPECT_FALSE(service->iconShown());
        // No setContextMenu or setToolTip appears between the two: the first failure ends the
        // setup and goes straight to the clean-up.
        EXPECT_EQ(tray->calls, (QStringList{"setIcon", "destroy"}));
        EXPECT_FALSE(window->preventClose) << "a window without an icon must stay closable";
        EXPECT_EQ(ConsoleCapture::count(QStringLiteral("Desktop tray: ")), 1);

        // Enabled was already asked for and never withdrawn. The repeated request still has to
        // act, because the service compares it with the icon actually shown, not with the previous
        // request. The refused case needs no change here, as its one failure is used up.
        tray->available = true;
        (void)service->setEnabled(true);
        flush();
        EXPECT_TRUE(service->iconShown());
        EXPECT_TRUE(tray->shown);
        EXPECT_EQ(tray->labels().first(), QStringLiteral("Disconnected"));
        EXPECT_TRUE(window->preventClose);
    }
}

// The action entry has one key, and what it does follows from the status last applied: it connects
// while disconnected or disconnecting, and disconnects while connecting or connected.
TEST_F(DesktopTrayServiceTest, MenuAndIconEventsActWithoutTheChain) {
    struct Case {
        const char *name;
        VpnConnectionStatus status;
        int connects;
        int disconnects;
    };
    for (const Case &c : {Case{"disconnected connects", VpnConnectionStatus::disconnected, 1, 0},
                          Case{"connecting cancels", VpnConnectionStatus::connecting, 0, 1},
                          Case{"connected disconnects", VpnConnectionStatus::connected, 0, 1},
                          Case{"disconnecting connects again", VpnConnectionStatus::disconnecting, 1, 0}}) {
        SCOPED_TRACE(c.name);
        // All rounds share one service and its counters, so each round starts them from zero.
        connects = disconnects = 0;
        show(c.status);
        tray->click(QStringLiteral("vpn_action"));
        flush();
        EXPECT_EQ(connects, c.connects);
        EXPECT_EQ(disconnects, c.disconnects);
    }

    tray->press();
    tray->rightPress();
    // There is no flush between the presses and this check, so the popup must open inside the
    // event call itself and not as queued work.
    EXPECT_EQ(tray->count(QStringLiteral("popUpContextMenu")), 2) << "a press opens the menu at once";

    window->visible = false;
    tray->click(QStringLiteral("open"));
    flush();
    EXPECT_EQ(window->calls, QStringList{"showAndFocus"});
    EXPECT_TRUE(window->visible);
}

// Hiding the window is allowed only while the icon can bring it back. The first block closes and
// minimises without an icon and must see no hide.
TEST_F(DesktopTrayServiceTest, ClosingOrMinimisingHidesTheWindowOnlyWhileTheIconIsShown) {
    window->close();
    window->minimize();
    flush();
    EXPECT_FALSE(window->calls.contains(QStringLiteral("hide")));

    show(VpnConnectionStatus::disconnected);
    window->close();
    flush();
    EXPECT_EQ(window->calls, QStringList{"hide"});
    // The close above has hidden the window, so it is made visible again to give the minimise
    // something to hide.
    window->visible = true;
    window->minimize();
    flush();
    EXPECT_EQ(window->calls, (QStringList{"hide", "hide"}));
    EXPECT_FALSE(window->visible);

    // The desktop's tray went away: the window stays and can be closed again.
    window->calls.clear();
    window->visible = true;
    // Nobody tells the service that the tray is gone. It has to find out when the close arrives,
    // before it hides the window.
    tray->available = false;
    ConsoleCapture console;
    window->close();
    flush();
    EXPECT_TRUE(window->visible);
    EXPECT_FALSE(window->calls.contains(QStringLiteral("hide")));
    EXPECT_FALSE(window->preventClose);
    EXPECT_FALSE(service->iconShown());
    EXPECT_EQ(ConsoleCapture::count(QStringLiteral("Desktop tray: ")), 1);
}

// A window hidden to the tray can be reached only through the tray. If the tray itself is gone,
// turning off the icon must bring the window back; if the tray stays and only the icon is turned
// off, the window stays hidden.
TEST_F(DesktopTrayServiceTest, AWindowHiddenToTheTrayComesBackWhenTheIconGoesWithTheTray) {
    struct Case {
        const char *name;
        bool trayStays; // the icon is turned off, the tray stays
        bool windowShown;
    };
    const Case cases[] = {{"the tray went away", false, true}, {"the icon was turned off", true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first round ends without a tray, and show() requires the icon to come up.
        tray->available = true;
        show(VpnConnectionStatus::disconnected);
        window->close();
        flush();
        ASSERT_FALSE(window->visible);
        window->calls.clear();

        tray->available = c.trayStays;
        (void)service->setEnabled(false);
        flush();
        EXPECT_FALSE(service->iconShown());
        EXPECT_FALSE(window->preventClose);
        EXPECT_EQ(window->visible, c.windowShown);
        EXPECT_EQ(window->calls.contains(QStringLiteral("showAndFocus")), c.windowShown);
        window->visible = false;
    }
}

// Quitting asks whether the VPN is stopped and does not go by the displayed status: the first and
// third cases are both disconnected, but only the third disconnects. It asks again after the
// disconnect, and the program ends only if the answer is then yes.
TEST_F(DesktopTrayServiceTest, QuitStopsTheVpnFirstWhereItRunsOrBlocks) {
    struct Case {
        const char *name;
        VpnConnectionStatus status;
        bool stoppedBefore; // false: running, or the kill switch blocks
        bool disconnectStops;
        int disconnects;
        bool ends;
    };
    const Case cases[] = {
        {"disconnected and stopped: ends at once", VpnConnectionStatus::disconnected, true, true, 0, true},
        {"connected: disconnects, then ends", VpnConnectionStatus::connected, false, true, 1, true},
        {"kill switch blocking while disconnected: disconnects first", VpnConnectionStatus::disconnected, false, true,
         1, true},
        {"connecting: the engine still runs after the disconnect", VpnConnectionStatus::connecting, false, false, 1,
         false},
        {"kill switch still blocking after the disconnect", VpnConnectionStatus::disconnected, false, false, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tray = std::make_shared<FakeTrayAdapter>();
        window = std::make_shared<FakeWindowAdapter>();
        stopped = c.stoppedBefore;
        disconnectStops = c.disconnectStops;
        disconnects = 0;
        // A successful quit ends the service for good, so every round needs a new one. The
        // disconnect reads disconnectStops when it runs, which lets the retry below change the
        // result.
        service = DesktopTrayService::create([]() -> Task<void> { co_return; },
                                             [this]() -> Task<void> {
                                                 ++disconnects;
                                                 if (disconnectStops) {
                                                     stopped = true;
                                                 }
                                                 co_return;
                                             },
                                             tray, [this] { return stopped; }, window);
        show(c.status);
        // Hidden beforehand, so that showing it after a failed quit is the service's own doing.
        window->visible = false;
        tray->click(QStringLiteral("quit"));
        flush();
        EXPECT_EQ(disconnects, c.disconnects);
        EXPECT_EQ(window->destroyed, c.ends);
        EXPECT_EQ(tray->shown, !c.ends);
        if (!c.ends) {
            EXPECT_EQ(window->calls, QStringList{"showAndFocus"}) << "the user sees why the program did not quit";
            EXPECT_FALSE(service->isDisposed());
            // The service works on: a second quit tries again, and ends once the VPN is down.
            disconnectStops = true;
            tray->click(QStringLiteral("quit"));
            flush();
            // One disconnect from the failed quit and one from the retry: the second quit must not
            // rely on the first attempt.
            EXPECT_EQ(disconnects, 2);
            EXPECT_TRUE(window->destroyed);
        }
    }
}

// The wait before quitting is limited to 10 s, counted in virtual time. The steps of 9999 ms and 1
// ms pin the limit from both sides.
TEST_F(DesktopTrayServiceTest, ADisconnectThatHangsIsGivenUpAfterTenSeconds) {
    stopped = false;
    disconnectHangs = true;
    show(VpnConnectionStatus::connected);
    ConsoleCapture console;
    tray->click(QStringLiteral("quit"));
    flush();
    EXPECT_EQ(disconnects, 1);
    scheduler.advance(9999ms);
    flush();
    EXPECT_TRUE(window->calls.isEmpty()) << "still waiting for the disconnect";
    // Meanwhile other changes wait their turn behind the quit.
    (void)service->setEnabled(false);
    scheduler.advance(1ms);
    flush();
    EXPECT_EQ(ConsoleCapture::count(QStringLiteral("Desktop tray: disconnect before quit failed: ")), 1);
    EXPECT_FALSE(window->destroyed);
    // Only the first call is checked, because the queued setEnabled(false) runs right after the
    // quit and may add calls of its own.
    EXPECT_EQ(window->calls.first(), QStringLiteral("showAndFocus"));

    // A second try where the VPN stops during the wait, though the disconnect never returns.
    window->calls.clear();
    (void)service->setEnabled(true);
    // The queued change has turned the icon off, so it must be up again before its menu can be
    // used for the second try.
    flush();
    tray->click(QStringLiteral("quit"));
    flush();
    // The disconnect still hangs, but once the wait is over the service asks again whether the VPN
    // is stopped. A timeout alone therefore does not keep the program open.
    stopped = true;
    scheduler.advance(10s);
    flush();
    EXPECT_TRUE(window->destroyed);
}

TEST_F(DesktopTrayServiceTest, DisposeRemovesTheIconAndStopsListeningOnce) {
    show(VpnConnectionStatus::connected);
    (void)service->dispose();
    flush();
    EXPECT_FALSE(tray->shown);
    EXPECT_FALSE(window->preventClose);
    // The adapters can outlive the service, so a listener left behind would receive events for
    // something disposed.
    EXPECT_TRUE(tray->listeners.empty());
    EXPECT_TRUE(window->listeners.empty());
    tray->calls.clear();
    window->calls.clear();

    // Everything later does nothing.
    (void)service->setEnabled(true);
    (void)service->setContent(contentFor(VpnConnectionStatus::disconnected));
    (void)service->dispose();
    // Called directly, because the fake tray has no listener left that would pass a click on.
    service->onTrayMenuItemClick(QStringLiteral("quit"));
    flush();
    EXPECT_TRUE(tray->calls.isEmpty());
    EXPECT_TRUE(window->calls.isEmpty());
}

} // namespace
} // namespace velmor
