/*
 * Drives the real dashboard tab in a window, over the same fakes, and checks what the user sees
 * and which commands the clicks send. A test publishes states, flushes so that the tab takes them
 * up, and then reads the current page, the open dialog or the recorded commands. Dialogs are held
 * by the window's overlay host and not by the tab, so they can outlast it. Timed problems need the
 * virtual clock to move between two raises, and the connect button needs its debounce to pass
 * between two presses. Tests that make several tabs delete each one and clear the pointer
 * themselves.
 */
#include "dashboard_fakes.h"

#include "l10n/app_localizations.h"
#include "l10n/app_localizations_support.h"
#include "navigation/overlay_host.h"
#include "ui/common/connection_cards.h"
#include "ui/common/entrance_effect.h"
#include "ui/common/localization_root.h"
#include "ui/common/notice_banner.h"
#include "ui/common/placeholders.h"
#include "ui/common/platform_alert.h"
#include "ui/common/tests/kit_widget_test.h"
#include "ui/dashboard/confirm_dialogs.h"
#include "ui/dashboard/connect_button.h"
#include "ui/dashboard/connection_dialogs.h"
#include "ui/dashboard/dashboard_entrance.h"
#include "ui/dashboard/dashboard_page.h"
#include "ui/dashboard/dashboard_prompts.h"
#include "ui/dashboard/dashboard_tab.h"
#include "ui/object_names.h"

#include <QLabel>
#include <QPauseAnimation>
#include <QPushButton>
#include <QSequentialAnimationGroup>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace velmor {
namespace {

using testing::flush;

// Holds at most one tab at a time, in a window with an overlay host. The helpers flush after
// acting, so a test can check the result at once.
class DashboardTabTest : public testing::KitWidgetTest {
public:
    // The host is a child of the window, which owns it. The width of 1000 puts the page in its
    // wide layout unless a test resizes it.
    DashboardTabTest() {
        host = new OverlayHost(&window);
        window.resize(1000, 700);
    }
    // The tab goes before the base tears down the window and the clock. A test that has deleted
    // the tab itself must leave the pointer null, which makes this delete do nothing.
    void TearDown() override {
        delete tab;
        KitWidgetTest::TearDown();
    }
    // States published before this call are the ones the tab starts from. The callback counts
    // requests to open the servers tab, as there is no such tab here.
    DashboardTab *make() {
        tab = show(new DashboardTab(fakes.sources(), [this] { ++browsed; }));
        return tab;
    }
    // Works on a copy of the current state, so a test names only what changes. The flush lets the
    // tab take it up before the next check.
    void vpn(const std::function<void(VpnUiState &)> &change) {
        VpnUiState next = fakes.vpn->state();
        change(next);
        fakes.vpn->publish(next);
        flush();
    }
    // The step of the clock gives a timed value made in the change its own stamp, so the same text
    // set twice counts as two problems.
    void engine(const std::function<void(WireGuardCubitState &)> &change) {
        scheduler.advance(runtime::Duration{1});
        WireGuardCubitState next = fakes.engine->state();
        change(next);
        fakes.engine->publish(next);
        flush();
    }
    // The modal overlay shown now: its object name, or empty.
    QString modal() const {
        // Asks the host, not the widget tree, where a dialog that was closed may still be waiting
        // for its deletion.
        QWidget *shown = host->shown(OverlayKind::dialog);
        return shown ? shown->objectName() : QString();
    }
    // Closes the dialog without pressing any of its buttons, as when the user dismisses it. With
    // no dialog open it does nothing.
    void closeModal() {
        if (QWidget *shown = host->shown(OverlayKind::dialog)) {
            host->close(shown);
            flush();
        }
    }
    // The one of that name that shows (a closed dialog may still wait for its deletion).
    template<typename W = QWidget>
    W *shown(const char *name) const {
        // Several widgets may carry the name, so the first visible one is taken; null means that
        // none shows.
        for (W *widget : window.findChildren<W *>(QString::fromLatin1(name))) {
            if (widget->isVisible()) {
                return widget;
            }
        }
        return nullptr;
    }
    // Sends a real mouse click, so a disabled button ignores it as it would for a user. The
    // assertion on null ends this helper and not the calling test, but still marks that test as
    // failed.
    void click(QAbstractButton *button) {
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
        flush();
    }
    // Waits out the debounce after the press, so the next press in the same test is not swallowed.
    void pressConnect() {
        click(tab->page()->connectButton());
        scheduler.advance(ConnectButton::kDebounce);
        flush();
    }

    // Keeps the language English for the literals that the tests compare with.
    LocalizationScope english{nullptr};
    OverlayHost *host;
    testing::DashboardFakes fakes;
    // Null whenever no tab is alive; the teardown relies on it.
    DashboardTab *tab = nullptr;
    int browsed = 0;
};

// Takes one tab through loading, a failed list, no location chosen and a chosen location, which
// also shows that the pages swap within a living tab.
TEST_F(DashboardTabTest, TheBodyShowsItsPage) {
    ServersUiState loading;
    loading.loading = true;
    fakes.servers->publish(loading);
    flush();
    make();
    EXPECT_EQ(tab->currentPage(), tab->loadingPage());
    // A fresh state, so loading is off again and no locations are held. Both are needed for the
    // error to get a page of its own.
    ServersUiState failed;
    failed.errorMessage = QStringLiteral("@apiNoConnection");
    fakes.servers->publish(failed);
    flush();
    ASSERT_EQ(tab->currentPage(), tab->locationError());
    EXPECT_EQ(tab->locationError()->titleText(), QStringLiteral("Unable to load VPN locations"));
    // The state holds a token, and the page has to show the localized text it stands for.
    EXPECT_EQ(tab->locationError()->bodyText(), AppLocalizations::of()->apiNoConnection());
    click(tab->locationError()->action());
    EXPECT_EQ(fakes.commands, QStringList{"retryLocations"});

    fakes.ready();
    // Clears the name from the state that was published just before, so locations are loaded but
    // none is chosen.
    vpn([](VpnUiState &s) { s.serverName.reset(); });
    ASSERT_EQ(tab->currentPage(), tab->browsePrompt());
    click(tab->browsePrompt()->action());
    EXPECT_EQ(browsed, 1) << "Browse Servers opens the servers tab";

    vpn([](VpnUiState &s) { s.serverName = QStringLiteral("Germany"); });
    ASSERT_EQ(tab->currentPage(), tab->page());
    // The counter goes from 1 to 2, since the prompt's button and the card share one callback.
    click(tab->page()->locationCard());
    EXPECT_EQ(browsed, 2) << "the location card opens the servers tab";
    EXPECT_NE(find(object_names::kDashboardScreen), nullptr);
}

// Changes the language while a prompt is on screen and expects the same page object to show the
// new texts. A page that read its texts once, when it was made, would stay English.
TEST_F(DashboardTabTest, ThePromptsReadTheirTextsAgainWhenTheLanguageChanges) {
    // The texts are a function of the localizations and not fixed strings, so the same row gives
    // the expected words for both languages.
    struct Case {
        const char *name;
        std::function<void(DashboardTabTest &)> arrange;
        std::function<DashboardPromptPage *(DashboardTab &)> prompt;
        std::function<QStringList(const AppLocalizations &)> texts; // title, body, action
    };
    const std::vector<Case> cases{
        {"the locations error",
         [](DashboardTabTest &t) {
             ServersUiState failed;
             failed.errorMessage = QStringLiteral("@apiNoConnection");
             t.fakes.servers->publish(failed);
             flush();
         },
         [](DashboardTab &tab) { return tab.locationError(); },
         [](const AppLocalizations &l) {
             return QStringList{l.homeLocationsLoadErrorTitle(), l.apiNoConnection(), l.homeRetryLocationsButton()};
         }},
        {"the browse prompt",
         [](DashboardTabTest &t) {
             t.fakes.ready();
             t.vpn([](VpnUiState &s) { s.serverName.reset(); });
         },
         [](DashboardTab &tab) { return tab.browsePrompt(); },
         [](const AppLocalizations &l) {
             return QStringList{l.homeSelectServerToGetStarted(), l.homeBrowseServersPitch(),
                                l.homeBrowseServersButton()};
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Made afresh for each case and set to English first, since the case before it ended in
        // German.
        LocalizationRoot root;
        root.setOverride(AppLocale(QStringLiteral("en")));
        make();
        c.arrange(*this);
        DashboardPromptPage *prompt = c.prompt(*tab);
        ASSERT_EQ(tab->currentPage(), prompt);
        // Reads the button by its accessible name, so the text given to screen readers has to
        // follow the language as well.
        const auto shown = [prompt] {
            return QStringList{prompt->titleText(), prompt->bodyText(), prompt->action()->accessibleName()};
        };
        EXPECT_EQ(shown(), c.texts(*AppLocalizations::of()));
        root.setOverride(AppLocale(QStringLiteral("de")));
        flush();
        const QStringList german = c.texts(*AppLocalizations::of());
        // Guards the check below: if the German texts equalled the English ones, a prompt that
        // never changed would pass.
        ASSERT_NE(german, c.texts(*lookupAppLocalizations(AppLocale(QStringLiteral("en")))));
        EXPECT_EQ(shown(), german);
        // The tab is deleted while the localization root still exists, and the pointer is cleared
        // for the next case and for the teardown.
        delete tab;
        tab = nullptr;
    }
}

// The engine reads the speeds and traffic only while the dashboard page is on screen.
TEST_F(DashboardTabTest, TheStatisticsAreHeldOnlyWhileThePageIsOnScreen) {
    // Connected from the start, so the page has statistics to show when the tab appears.
    fakes.ready(VpnConnectionStatus::connected);
    flush();
    make();
    ASSERT_EQ(tab->currentPage(), tab->page());
    EXPECT_EQ(fakes.statisticsHeld, 1);
    // A loading list puts the spinner in the page's place, although the tab itself stays visible.
    // The hold must follow the page and not the tab.
    ServersUiState loading;
    loading.loading = true;
    fakes.servers->publish(loading);
    flush();
    ASSERT_NE(tab->currentPage(), tab->page());
    EXPECT_EQ(fakes.statisticsHeld, 0) << "a placeholder in its place";
    fakes.ready(VpnConnectionStatus::connected);
    flush();
    ASSERT_EQ(tab->currentPage(), tab->page());
    EXPECT_EQ(fakes.statisticsHeld, 1);

    // Each pair of steps takes the page off the screen and brings it back. The expected hold goes
    // from 1 to 0 and back to 1; a value of 2 would mean that a second hold was taken without
    // ending the first.
    struct Case {
        const char *name;
        std::function<void()> away;
        std::function<void()> back;
    };
    // The first row hides the tab itself, while the other two leave it alone and act on the window
    // around it.
    const Case cases[] = {
        {"another tab", [this] { tab->hide(); }, [this] { tab->show(); }},
        {"in the tray", [this] { window.hide(); }, [this] { window.show(); }},
        {"minimised", [this] { window.showMinimized(); }, [this] { window.showNormal(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.away();
        flush();
        EXPECT_EQ(fakes.statisticsHeld, 0);
        c.back();
        flush();
        EXPECT_EQ(fakes.statisticsHeld, 1);
    }
    // The exchange clears the pointer first, so the teardown does not delete the tab again. No
    // flush follows, so the hold has to end during the deletion itself.
    delete std::exchange(tab, nullptr);
    EXPECT_EQ(fakes.statisticsHeld, 0) << "the hold ends with the tab";
}

TEST_F(DashboardTabTest, TheRefusalBannerStandsAbovePlaceholdersAndActs) {
    fakes.ready();
    make();
    // With no location the browse prompt takes the page's place, so the dashboard's own banner is
    // out of sight and the tab has to show one above the prompt.
    vpn([](VpnUiState &s) {
        s.serverName.reset();
        s.accountRefusal = AccountRefusal::deviceClockWrong;
    });
    ASSERT_EQ(tab->currentPage(), tab->browsePrompt());
    ASSERT_TRUE(tab->placeholderRefusal()->isVisible());
    EXPECT_EQ(tab->placeholderRefusal()->button()->text(), QStringLiteral("Retry"));
    click(tab->placeholderRefusal()->button());
    EXPECT_EQ(fakes.commands, QStringList{"connect"});

    // On the dashboard the banner is the dashboard's own.
    vpn([](VpnUiState &s) { s.serverName = QStringLiteral("Germany"); });
    // Exactly one of the two banners may show. Once a location is set, the one above the
    // placeholders gives way to the page's.
    EXPECT_FALSE(tab->placeholderRefusal()->isVisible());
    EXPECT_TRUE(tab->page()->refusalNotice()->isVisible());
}

// Connecting and cancelling act at once, while disconnecting from a live connection asks first.
// The commands show what got through after the user's answer.
TEST_F(DashboardTabTest, TheConnectButtonRunsTheMainAction) {
    struct Case {
        const char *name;
        VpnConnectionStatus status;
        const char *answer; // the disconnect dialog's button, null: dismissed; unused without a dialog
        QStringList commands;
    };
    // Three rows share the connected status and differ in the answer; only the confirmed one sends
    // a command. While disconnecting, the main action would be connect, so the empty list shows
    // that the button itself holds the press back.
    const std::vector<Case> cases = {
        {"disconnected: connect", VpnConnectionStatus::disconnected, nullptr, {"connect"}},
        {"connecting: the attempt is cancelled", VpnConnectionStatus::connecting, nullptr, {"disconnect"}},
        {"connected, confirmed: disconnect",
         VpnConnectionStatus::connected,
         object_names::kConfirmDialogConfirm,
         {"disconnect"}},
        {"connected, cancelled: nothing", VpnConnectionStatus::connected, object_names::kConfirmDialogCancel, {}},
        {"connected, dismissed: nothing", VpnConnectionStatus::connected, nullptr, {}},
        {"disconnecting: the button refuses", VpnConnectionStatus::disconnecting, nullptr, {}},
    };
    fakes.ready();
    make();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One tab serves all the cases, so the commands of the case before have to be dropped.
        fakes.commands.clear();
        vpn([&](VpnUiState &s) { s.status = c.status; });
        EXPECT_EQ(tab->page()->connectButton()->accessibleName(), connectButtonAccessibleName(c.status));
        pressConnect();
        if (c.status == VpnConnectionStatus::connected) {
            ASSERT_EQ(modal(), QString::fromLatin1(object_names::kConfirmDialog));
            // The question names the chosen location, which the fakes set to Germany.
            EXPECT_EQ(shown<ConfirmDialog>(object_names::kConfirmDialog)->message(),
                      QStringLiteral("Disconnect from Germany?"));
            if (c.answer) {
                click(shown<QAbstractButton>(c.answer));
            } else {
                closeModal();
            }
        }
        // Holds for the cases without a dialog too: connecting and cancelling must not open one.
        EXPECT_EQ(modal(), QString());
        EXPECT_EQ(fakes.commands, c.commands);
    }
}

// The dialog outlives the tab that opened it, so its answer may come when there is nobody left to
// act on it.
TEST_F(DashboardTabTest, ADisconnectConfirmedAfterTheTabWentDoesNothing) {
    fakes.ready(VpnConnectionStatus::connected);
    make();
    pressConnect();
    ASSERT_EQ(modal(), QString::fromLatin1(object_names::kConfirmDialog));
    // Looked up before the tab is deleted, and still valid afterwards because the dialog belongs
    // to the window's overlay host.
    auto *confirm = shown<QAbstractButton>(object_names::kConfirmDialogConfirm);
    delete tab;
    tab = nullptr;
    flush();
    click(confirm);
    EXPECT_TRUE(fakes.commands.isEmpty());
}

// Starts disconnected and then connects, so the cards have to appear on a page that already
// exists.
TEST_F(DashboardTabTest, ConnectedShowsSpeedsTotalsAndTheInfoCard) {
    fakes.ready();
    make();
    EXPECT_FALSE(tab->page()->speeds()->isVisible()) << "no statistics while disconnected";
    vpn([](VpnUiState &s) {
        s.status = VpnConnectionStatus::connected;
        s.downloadSpeed = QStringLiteral("1.6 Kbps");
        s.downloaded = QStringLiteral("2.5 MB");
        s.uploaded = QStringLiteral("999 B");
        s.connectedSince = QStringLiteral("2026-01-01 00:00:00.000");
    });
    DashboardPage *page = tab->page();
    ASSERT_TRUE(page->speeds()->isVisible());
    EXPECT_EQ(page->speeds()->download()->value(), QStringLiteral("1.6 Kbps"));
    // No upload rate was published, and the card shows a zero in its place rather than staying
    // blank.
    EXPECT_EQ(page->speeds()->upload()->value(), QStringLiteral("0 Kbps")) << "no upload rate yet";
    ASSERT_TRUE(page->infoCard()->isVisible());
    EXPECT_EQ(page->infoCard()->dataIn()->text(), QStringLiteral("Data in through VPN (this session): 2.5 MB"));
    EXPECT_EQ(page->infoCard()->dataOut()->text(), QStringLiteral("Data out through VPN (this session): 999 B"));
    EXPECT_FALSE(page->infoCard()->ipRow()->isVisible()) << "no public address known";
    ASSERT_NE(page->infoCard()->connectedTime(), nullptr);
    EXPECT_EQ(page->infoCard()->locationRow()->accessibleName(), QStringLiteral("Location: Germany - Frankfurt"));

    // The address arrives and the start time goes, in one change, so rows must be able to both
    // appear and vanish while the card stays up.
    vpn([](VpnUiState &s) {
        s.publicIp = QStringLiteral("198.51.100.7");
        s.connectedSince.reset();
        s.uploadSpeed = QStringLiteral("800 bps");
    });
    EXPECT_TRUE(page->infoCard()->ipRow()->isVisible());
    // This row is taken away altogether, so its getter returns null, whereas the address row above
    // exists all along and is only hidden.
    EXPECT_EQ(page->infoCard()->connectedTime(), nullptr) << "no connected-for row without a start time";
    EXPECT_EQ(page->speeds()->upload()->value(), QStringLiteral("800 bps"));
    EXPECT_FALSE(page->protocolBadge()->isVisible()) << "the wide layout has no badge";
}

// The entrance a part plays now: its pause, its fade and how it looks at the fade's start.
struct PlayedEntrance {
    // How long the part waits before its fade starts; -1 if the first step of the group is not a
    // pause.
    int delay;
    int duration;
    // Below 1 the part grows to its full size during the fade.
    qreal scaleFrom;
    // How far below its place the part starts, as widget coordinates grow downwards; 0 means it
    // does not move.
    qreal rise;
};
// Reports nothing when the part has no entrance in progress: no group, no effect, or a group that
// is not exactly a pause and a fade. Calling it also moves the animation forward to the start of
// the fade.
std::optional<PlayedEntrance> entranceOf(QWidget *part) {
    // Only direct children are searched, so the entrance of a part nested inside this one is not
    // taken for its own.
    auto *group =
        part->findChild<QSequentialAnimationGroup *>(QStringLiteral("dashboardEntrance"), Qt::FindDirectChildrenOnly);
    auto *look = qobject_cast<EntranceEffect *>(part->graphicsEffect());
    if (!group || group->animationCount() != 2 || !look) {
        return std::nullopt;
    }
    auto *pause = qobject_cast<QPauseAnimation *>(group->animationAt(0));
    const int delay = pause ? pause->duration() : -1;
    // Jumping to the end of the pause puts the fade on its first frame. The scale and offset read
    // next are therefore the starting values, with no real time spent waiting.
    group->setCurrentTime(delay); // the fade's first frame
    return PlayedEntrance{delay, group->animationAt(1)->duration(), look->scale(), look->offset().y()};
}

// Checks the timing of each part's entrance by layout. In the wide layout the order of delays is
// hero 0, speeds 200, info 300, location 350; in the narrow one the location waits until 400 and
// the cards rise by 24.
TEST_F(DashboardTabTest, TheDashboardEntersThroughTheMotionSwitch) {
    struct Case {
        const char *name;
        bool motion;
        int width;
        int locationDelay;
        qreal rise; // of the speed cards and the location card
    };
    const Case cases[] = {
        {"wide", true, 1000, 350, 0},
        {"narrow: the cards rise", true, 500, 400, 24},
        {"motion off: everything in place at once", false, 1000, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the motion for this case only. It has to be in place before the tab is made, as the
        // entrances start with the page.
        const testing::MotionOn on(c.motion);
        // Also puts the status back to disconnected, since the case before left it connected.
        fakes.ready();
        // Sized before the tab is made, so the page enters in the right layout. 500 is under the
        // limit of 600 and so gives the narrow one.
        window.resize(c.width, 700);
        make();
        DashboardPage *page = tab->page();
        ASSERT_EQ(page->currentLayout().wide, c.width >= 600);
        // The hero is the widget around the connect button, not the button itself.
        const auto hero = entranceOf(page->connectButton()->parentWidget());
        const auto location = entranceOf(page->locationCard());
        EXPECT_FALSE(entranceOf(page->speeds())) << "nothing to show while disconnected";
        // Connecting makes the speed and info cards appear, and their entrances start then and not
        // with the page.
        vpn([](VpnUiState &s) { s.status = VpnConnectionStatus::connected; });
        const auto speeds = entranceOf(page->speeds());
        const auto info = entranceOf(page->infoCard());
        // With motion off no part may have an entrance, nor an effect left on it that would still
        // alter how it is drawn.
        if (!c.motion) {
            EXPECT_FALSE(hero || location || speeds || info);
            EXPECT_EQ(page->connectButton()->parentWidget()->graphicsEffect(), nullptr);
            delete tab;
            tab = nullptr;
            continue;
        }
        ASSERT_TRUE(hero && location && speeds && info);
        EXPECT_EQ(hero->delay, 0);
        EXPECT_EQ(hero->duration, 600);
        EXPECT_LT(hero->scaleFrom, 1) << "the hero grows in";
        EXPECT_EQ(hero->rise, 0);
        EXPECT_EQ(location->delay, c.locationDelay);
        EXPECT_EQ(location->duration, 400);
        EXPECT_EQ(location->rise, c.rise);
        EXPECT_EQ(speeds->delay, 200);
        EXPECT_EQ(speeds->duration, 400);
        EXPECT_EQ(speeds->rise, c.rise);
        EXPECT_EQ(info->delay, 300);
        EXPECT_EQ(info->duration, 400);
        EXPECT_EQ(info->rise, 0);
        // At its end a part is drawn as it is, with no effect left over it.
        QWidget *heroPart = page->connectButton()->parentWidget();
        auto *group = heroPart->findChild<QSequentialAnimationGroup *>(QStringLiteral("dashboardEntrance"));
        ASSERT_NE(group, nullptr);
        // Skips to the end instead of waiting; the flush then lets the clean-up run.
        group->setCurrentTime(group->totalDuration());
        flush();
        EXPECT_EQ(heroPart->graphicsEffect(), nullptr);
        // A new connection brings the cards in again; the hero stays.
        vpn([](VpnUiState &s) { s.status = VpnConnectionStatus::disconnected; });
        // The cards were hidden by the disconnect and show again here, so they enter anew. The
        // hero stayed on screen throughout and must not.
        vpn([](VpnUiState &s) { s.status = VpnConnectionStatus::connected; });
        EXPECT_TRUE(entranceOf(page->speeds()));
        EXPECT_FALSE(entranceOf(heroPart));
        delete tab;
        tab = nullptr;
    }
}

// Resizes the page itself and not the window, so the layout has to follow the page's own width:
// 599 stacks the columns, 359 also narrows the card.
TEST_F(DashboardTabTest, NarrowWidthsStackTheColumns) {
    fakes.ready(VpnConnectionStatus::connected);
    make();
    ASSERT_TRUE(tab->page()->currentLayout().wide);
    tab->page()->resize(599, 700);
    flush();
    EXPECT_FALSE(tab->page()->currentLayout().wide);
    EXPECT_TRUE(tab->page()->protocolBadge()->isVisibleTo(tab->page()));
    tab->page()->resize(359, 700);
    flush();
    EXPECT_TRUE(tab->page()->currentLayout().narrowCard);
    // Going back to a large width must undo the narrow layout, so the change works in both
    // directions.
    tab->page()->resize(900, 700);
    flush();
    EXPECT_TRUE(tab->page()->currentLayout().wide);
}

// Errors come by two routes. The one in the connection state feeds the page's banner; the timed
// one from the engine becomes an alert, but only while a placeholder hides that banner.
TEST_F(DashboardTabTest, ErrorsShowAsTheBannerOnTheDashboardAndAsAlertsOverPlaceholders) {
    fakes.ready();
    make();
    vpn([](VpnUiState &s) { s.error = QStringLiteral("@apiNoConnection"); });
    NoticeBanner *banner = tab->page()->errorBanner();
    ASSERT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->message(), AppLocalizations::of()->apiNoConnection());
    // Closing sends the command and nothing else here, since the fake records it without clearing
    // the error.
    click(banner->findChild<QPushButton *>(QString::fromLatin1(object_names::kDashboardErrorClose)));
    EXPECT_EQ(fakes.commands, QStringList{"clearError"});
    engine([](WireGuardCubitState &s) { s.error = runtime::TimedString(QStringLiteral("@apiNoConnection")); });
    EXPECT_EQ(modal(), QString()) << "no alert while the dashboard shows";

    // The same error raised twice over a placeholder: two alerts.
    vpn([](VpnUiState &s) { s.serverName.reset(); });
    // The text is the same both times and only the stamp differs. Each alert is closed before the
    // next raise, so the second is seen to open by itself and not to wait in the queue.
    for (int i = 0; i < 2; ++i) {
        engine([](WireGuardCubitState &s) { s.error = runtime::TimedString(QStringLiteral("Server said no")); });
        ASSERT_EQ(modal(), QString::fromLatin1(object_names::kPlatformAlert)) << "alert " << i;
        EXPECT_EQ(shown<AlertDialog>(object_names::kPlatformAlert)->message(), QStringLiteral("Server said no"));
        closeModal();
    }
}

// For each kind of problem: the dialog opens, an unrelated change adds none, its button sends the
// right command, and a new raise opens it again.
TEST_F(DashboardTabTest, ProblemDialogsOpenOncePerValueAndTheirButtonsReachTheEngine) {
    struct Case {
        const char *name;
        std::function<void(WireGuardCubitState &)> raise;
        const char *dialog;
        const char *button;
        QStringList commands;
    };
    // One other app is listed, so the conflict dialog has something to name. The row's lambda
    // captures its own copy of the value.
    VpnConflict conflict;
    conflict.otherVpnApps = {VpnApp{QStringLiteral("b"), QStringLiteral("Bolt VPN")}};
    // The device limit has two rows because its dialog offers two ways out: connecting again, or
    // managing the devices first.
    const std::vector<Case> cases = {
        {"permission declined: Try Again sets up again",
         [](WireGuardCubitState &s) { s.vpnPermissionDeclined = runtime::TimedBool(true); },
         object_names::kPermissionDeclinedDialog,
         object_names::kPermissionDeclinedTryAgain,
         {"retryVpnSetup"}},
        {"another VPN: Try again sets up again",
         [conflict](WireGuardCubitState &s) { s.vpnConflict = runtime::TimedValue<VpnConflict>(conflict); },
         object_names::kVpnConflictDialog,
         object_names::kVpnConflictTryAgain,
         {"retryVpnSetup"}},
        {"device limit: Try Again connects",
         [](WireGuardCubitState &s) {
             s.deviceLimitExceeded = runtime::TimedString(QStringLiteral("@vpnErrorDeviceLimitExceeded"));
         },
         object_names::kDeviceLimitDialog,
         object_names::kDeviceLimitTryAgain,
         {"connect"}},
        {"device limit: Remove device opens the sessions",
         [](WireGuardCubitState &s) { s.deviceLimitExceeded = runtime::TimedString(QStringLiteral("Limit reached")); },
         object_names::kDeviceLimitDialog,
         object_names::kDeviceLimitManage,
         {"manageDevices"}},
    };
    fakes.ready();
    make();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakes.commands.clear();
        engine(c.raise);
        ASSERT_EQ(modal(), QString::fromLatin1(c.dialog));
        // Flips the flag so that the state really differs, while the raised value is copied with
        // its old stamp. The queue is checked because a second dialog would wait there, behind the
        // open one.
        engine([](WireGuardCubitState &s) { s.isReconnecting = !s.isReconnecting; });
        EXPECT_EQ(host->queued(), 0u) << "another change of the engine opens nothing more";
        click(shown<QAbstractButton>(c.button));
        EXPECT_EQ(modal(), QString());
        EXPECT_EQ(fakes.commands, c.commands);
        // The same value raised again opens it again.
        engine(c.raise);
        EXPECT_EQ(modal(), QString::fromLatin1(c.dialog));
        closeModal();
        // The commands must be the same as before the dialog was reopened, so dismissing it counts
        // as no answer.
        EXPECT_EQ(fakes.commands, c.commands) << "closed beside it: no action";
    }
    // A declined flag of false opens nothing.
    engine([](WireGuardCubitState &s) { s.vpnPermissionDeclined = runtime::TimedBool(false); });
    EXPECT_EQ(modal(), QString());
}

// The notice offers a way out of the block. Its button disconnects at once, with no question
// asked, unlike the connect button on a live connection.
TEST_F(DashboardTabTest, TheKillSwitchNoticeDisconnects) {
    fakes.ready();
    make();
    EXPECT_FALSE(tab->page()->killSwitchNotice()->isVisible());
    // The status is still disconnected here, so the notice and the status line depend on the
    // blocking flag alone.
    vpn([](VpnUiState &s) { s.killSwitchBlocking = true; });
    ASSERT_TRUE(tab->page()->killSwitchNotice()->isVisible());
    EXPECT_EQ(tab->page()->statusIndicator()->lineText(), QStringLiteral("Internet blocked"));
    click(find<QAbstractButton>(object_names::kHomeKillSwitchDisconnect));
    EXPECT_EQ(fakes.commands, QStringList{"disconnect"});
}

} // namespace
} // namespace velmor
