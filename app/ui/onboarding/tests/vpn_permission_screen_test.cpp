/*
 * Drives the VPN profile step through a real navigator, with the engine, the flag store, the
 * conflict dialog and the lifecycle replaced by the fixture. A press starts a request that stays
 * pending until the test answers it; the answer changes the engine's state and returns a result,
 * and the screen turns the two into a guide, an error box, a dialog or the next route. Time moves
 * only when a test advances the scheduler, and each step ends with a flush so that queued work is
 * done before the checks.
 */
#include "onboarding_fakes.h"

#include "l10n/app_localizations.h"
#include "navigation/route_names.h"
#include "ui/common/busy_indicator.h"
#include "ui/common/kit_style.h"
#include "ui/common/localization_root.h"
#include "ui/common/tests/kit_widget_test.h"
#include "ui/common/text_block.h"
#include "ui/object_names.h"
#include "ui/onboarding/onboarding_parts.h"
#include "ui/onboarding/vpn_profile_guide.h"

#include <QAccessible>
#include <QApplication>
#include <QFontInfo>
#include <QGlyphRun>
#include <QKeyEvent>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <optional>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::FakeProfileEngine;
using testing::flush;

class VpnPermissionScreenTest : public testing::KitWidgetTest {
public:
    // The margins are removed so that the screen gets the window's full width, which the tests of
    // the wide layout count on to the pixel.
    VpnPermissionScreenTest() {
        window.resize(900, 700);
        layout->setContentsMargins(0, 0, 0, 0);
        navigator = testing::navigatorWith(QString::fromLatin1(routes::kVpnProfileOnboarding), [this] {
            screen = new VpnPermissionScreen(sources());
            return screen;
        });
        show(navigator);
        navigator->push(QString::fromLatin1(routes::kVpnProfileOnboarding));
        flush();
    }
    // The screens go before the fakes they listen to.
    ~VpnPermissionScreenTest() override {
        delete navigator;
        // A test may end with a request still waiting. Answering it and flushing lets its
        // coroutine run out while the fixture's members still exist.
        engine->finish();
        flush();
    }

    // Called for every screen the navigator builds. The callbacks read the fixture's members when
    // they run, but the settings address is copied here, so a test that changes it has to build
    // the screen anew.
    VpnPermissionScreen::Sources sources() {
        VpnPermissionScreen::Sources s;
        s.engine = engine;
        s.requestProfile = [this] { return engine->request(); };
        // As a coroutine it delivers the exception to whoever awaits the task, in the way a failed
        // write would arrive, and not out of the call itself. The count goes up before either
        // outcome.
        s.storeProfileSetUp = [this]() -> runtime::Task<bool> {
            ++stores;
            if (storeThrows) {
                throw runtime::StateError(QStringLiteral("Account session changed."));
            }
            co_return storeAnswer;
        };
        // Keeps the screen's listener so that a test can play the system dialog by calling it.
        // Cancelling the subscription empties it, so a filled function means that a screen is
        // listening.
        s.listenInactive = [this](std::function<void()> listener) {
            inactive = std::move(listener);
            return runtime::Subscription([this] { inactive = nullptr; });
        };
        // Records the conflict and keeps the retry without opening a dialog; the test calls the
        // retry in place of the dialog's button.
        s.showConflict = [this](QWidget *, const VpnConflict &conflict, std::function<void()> again) {
            conflicts.push_back(conflict);
            retry = std::move(again);
        };
        s.approvalSettingsUrl = settingsUrl;
        return s;
    }

    // Within the screen on top: a replaced one may wait for its deletion.
    template<typename W = QWidget>
    W *in(const char *name) const {
        return screen->findChild<W *>(QString::fromLatin1(name));
    }
    OnboardingFilledButton *mainButton() const {
        return in<OnboardingFilledButton>(object_names::kVpnProfileAllowButton);
    }
    // A widget that does not exist counts as not shown, so the tests need not know whether the
    // screen hides a part or removes it. Visibility is taken relative to the window, with the
    // parents in between counted.
    bool shown(const char *name) const {
        QWidget *widget = in(name);
        return widget && widget->isVisibleTo(&window);
    }
    QString errorText() const { return in<TextBlock>(object_names::kVpnProfileErrorText)->text(); }
    VpnProfileGuideBox *guide() const { return in<VpnProfileGuideBox>(object_names::kVpnProfileGuide); }

    void press() {
        mainButton()->click();
        flush();
    }
    // Needs a request that is waiting, so a press comes first; the engine makes a new completer
    // for each request.
    void answer(FakeProfileEngine::Answer a) {
        engine->answer(std::move(a));
        flush();
    }
    // Moves the scheduler on and then runs what became due, so a wait of ten seconds costs the
    // test no real time.
    void elapse(runtime::Duration by) {
        scheduler.advance(by);
        flush();
    }

    std::shared_ptr<FakeProfileEngine> engine = std::make_shared<FakeProfileEngine>();
    Navigator *navigator = nullptr;
    VpnPermissionScreen *screen = nullptr;
    // Empty unless a test sets it, which stands for a platform without a settings page to open.
    QUrl settingsUrl;
    int stores = 0;
    bool storeAnswer = true;
    bool storeThrows = false;
    std::function<void()> inactive;
    std::vector<VpnConflict> conflicts;
    std::function<void()> retry;
};

TEST_F(VpnPermissionScreenTest, IdleOffersToAllowAndARequestShowsTheSpinner) {
    EXPECT_EQ(mainButton()->accessibleName(), QStringLiteral("Allow VPN Profile"));
    EXPECT_TRUE(mainButton()->isEnabled());
    EXPECT_FALSE(shown(object_names::kVpnProfileGuide));
    EXPECT_FALSE(shown(object_names::kVpnProfileErrorBox));
    press();
    EXPECT_EQ(engine->requests, 1);
    // Read from the accessible state because the busy button refuses presses without being
    // disabled as a widget.
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(mainButton())->state().disabled);
    EXPECT_TRUE(mainButton()->spinner()->isVisibleTo(&window));
    // A second press while the request runs starts nothing.
    screen->requestProfile();
    flush();
    // The second request went straight to the screen's method, past the button, so the unchanged
    // count shows that the method itself refuses while one is running.
    EXPECT_EQ(engine->requests, 1);
    EXPECT_TRUE(std::any_of(reporter.breadcrumbs.begin(), reporter.breadcrumbs.end(), [](const auto &crumb) {
        return crumb.category == QStringLiteral("onboarding") &&
               crumb.message == QStringLiteral("VPN profile permission requested from onboarding");
    }));
}

// Every refusal the engine reports, and what the screen makes of it.
TEST_F(VpnPermissionScreenTest, EachRefusalShowsItsGuideOrItsErrorBox) {
    using R = VpnProfileRequest;
    // A case without a guide expects the error box, so the two are checked as opposites: one of
    // them is shown and the other is not.
    struct Case {
        const char *name;
        FakeProfileEngine::Answer answer;
        std::optional<VpnProfileGuide> guide;
        QString guideTitle; // or the error box's text
    };
    VpnConflict admin;
    admin.reason = VpnConflictReason::adminBlocked;
    // The first three tokens lead to guides and the rest to the error box. A token can carry a
    // detail after the bar: "@vpnErrorSystemExtensionFailed|disk full" becomes a sentence ending
    // in "disk full". The last two cases have no token at all, and their text comes from the
    // conflict.
    const std::vector<Case> cases{
        {"service not running",
         {R::notAdded, QStringLiteral("@vpnErrorSystemExtension")},
         VpnProfileGuide::approval,
         QStringLiteral("Start the VelmorVPN service")},
        {"not in the group",
         {R::notAdded, QStringLiteral("@vpnErrorSystemExtensionMoveApp")},
         VpnProfileGuide::moveApp,
         QStringLiteral("Add your user to the velmorvpn group, log out and back in, then connect again.")},
        {"group joined after login",
         {R::notAdded, QStringLiteral("@vpnErrorSystemExtensionRestart")},
         VpnProfileGuide::restart,
         QStringLiteral("Log out and back in to finish joining the velmorvpn group, then connect again.")},
        {"failed with a detail",
         {R::notAdded, QStringLiteral("@vpnErrorSystemExtensionFailed|disk full")},
         std::nullopt,
         QStringLiteral("Couldn't start the VelmorVPN service: disk full")},
        {"other failure",
         {R::notAdded, QStringLiteral("@vpnSetupFailed")},
         std::nullopt,
         QStringLiteral("VPN profile was not added. Please try again.")},
        {"timed out",
         {R::timedOut, QStringLiteral("@vpnSetupTimedOut")},
         std::nullopt,
         QStringLiteral("VPN setup timed out. Please try again.")},
        {"another VPN",
         {R::alwaysOn, QString(), VpnConflict{}},
         std::nullopt,
         QStringLiteral("Another VPN is blocking VelmorVPN")},
        {"blocked by the administrator",
         {R::adminBlocked, QString(), admin},
         std::nullopt,
         QStringLiteral("VPN is blocked on this device")},
    };
    // The cases share one screen, so each request also starts from the refusal before it and must
    // replace what that one left, for example a guide by an error box.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        press();
        answer(c.answer);
        EXPECT_EQ(screen->stepState().lastResult, c.answer.result);
        EXPECT_EQ(shown(object_names::kVpnProfileGuide), c.guide.has_value());
        EXPECT_EQ(shown(object_names::kVpnProfileErrorBox), !c.guide.has_value());
        if (c.guide) {
            EXPECT_EQ(guide()->guide(), c.guide);
            EXPECT_EQ(guide()->titleText(), c.guideTitle);
        } else {
            EXPECT_EQ(errorText(), c.guideTitle);
        }
        // No system settings to open here; the main button keeps its filled look.
        EXPECT_FALSE(shown(object_names::kVpnProfileOpenSettings));
        EXPECT_EQ(mainButton()->property("velmorButton").toString(), QStringLiteral("primary"));
        EXPECT_TRUE(mainButton()->isEnabled());
        EXPECT_EQ(mainButton()->accessibleName(), QStringLiteral("Try Again"));
        EXPECT_EQ(navigator->routeNames(), QStringList{QString::fromLatin1(routes::kVpnProfileOnboarding)});
    }
    // Checked once after the whole run: none of the refusals may mark the profile as set up.
    EXPECT_EQ(stores, 0);
}

TEST_F(VpnPermissionScreenTest, AGuideBringsTheMainButtonToTheBottomOfTheViewOver200Ms) {
    struct Case {
        const char *name;
        bool motion;
        QString error;
        bool scrolls;
    };
    const Case cases[] = {
        {"a guide, gliding", true, QStringLiteral("@vpnErrorSystemExtensionRestart"), true},
        {"a guide, motion off: at once", false, QStringLiteral("@vpnErrorSystemExtensionMoveApp"), true},
        {"the error box: the view stays", true, QStringLiteral("@vpnSetupFailed"), false},
    };
    // Low enough that the step does not fit and the view has somewhere to scroll; the assertion on
    // the bar's maximum guards this.
    window.resize(900, 420);
    flush();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const testing::MotionOn on(c.motion);
        auto *scroll = in<QScrollArea>(object_names::kVpnProfileScroll);
        QScrollBar *bar = scroll->verticalScrollBar();
        // Back to the top, since the case before may have left the view at its end, where a
        // missing scroll would go unnoticed.
        bar->setValue(0);
        press();
        answer({VpnProfileRequest::notAdded, c.error});
        ASSERT_GT(bar->maximum(), 0) << "the fixture's window must be shorter than the step";
        auto *glide = bar->findChild<QPropertyAnimation *>(QStringLiteral("onboardingScrollMotion"));
        if (!c.scrolls) {
            // The box must neither start an animation nor move the view, so the bar is still where
            // the case put it.
            EXPECT_EQ(glide, nullptr);
            EXPECT_EQ(bar->value(), 0);
            continue;
        }
        if (c.motion) {
            ASSERT_NE(glide, nullptr);
            EXPECT_EQ(glide->duration(), 200);
            EXPECT_EQ(bar->value(), 0) << "not there at once";
            // Jumps to the end of the animation instead of waiting for it. The next case expects
            // to find no animation on the same bar, so a finished one must not linger there.
            glide->setCurrentTime(200);
        } else {
            EXPECT_EQ(glide, nullptr);
        }
        // The button's bottom edge sits on the view's bottom edge (or the view is at its end).
        const QRect button(mainButton()->mapTo(scroll->viewport(), QPoint(0, 0)), mainButton()->size());
        // QRect's bottom is the last row inside the rectangle, hence the added one: in a view 400
        // high, a button flush with the edge has its bottom at 399. If the content ends first, the
        // bar's maximum is accepted instead.
        EXPECT_TRUE(button.bottom() + 1 == scroll->viewport()->height() || bar->value() == bar->maximum())
            << button.bottom() << " " << scroll->viewport()->height();
        // Holds in both branches above: the button is in view as a whole, not just by its lower
        // edge.
        EXPECT_TRUE(scroll->viewport()->rect().contains(button));
    }
}

TEST_F(VpnPermissionScreenTest, TheGuidesSpeakOfTheServiceAndTheGroup) {
    press();
    answer({VpnProfileRequest::notAdded, QStringLiteral("@vpnErrorSystemExtension")});
    const QStringList approval = guide()->contentTexts();
    EXPECT_TRUE(approval.contains(QStringLiteral("With systemd")));
    EXPECT_TRUE(approval.contains(QStringLiteral("2. Run: sudo systemctl enable --now velmorvpn-service")));
    EXPECT_EQ(approval.filter(QStringLiteral("macOS")), QStringList{});
    press();
    answer({VpnProfileRequest::notAdded, QStringLiteral("@vpnErrorSystemExtensionMoveApp")});
    // The texts are joined before counting, so the command is found even inside a longer sentence,
    // and a second mention anywhere in the guide would fail the test.
    EXPECT_EQ(guide()->contentTexts().join(QLatin1Char(' ')).count(QStringLiteral("sudo usermod -aG velmorvpn $USER")),
              1);
    press();
    answer({VpnProfileRequest::notAdded, QStringLiteral("@vpnErrorSystemExtensionRestart")});
    // This guide consists of its title alone; there are no steps to list.
    EXPECT_EQ(guide()->contentTexts(), QStringList{});
}

// The glyphs of `text` laid out in `font`.
QList<quint32> glyphsOf(const QString &text, const QFont &font) {
    // Glyphs exist only after the layout has been begun, given a line and ended, so the order of
    // these calls matters.
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QList<quint32> glyphs;
    // One text can come back as several runs, for instance when a character is taken from another
    // font, so their glyphs are strung together.
    for (const QGlyphRun &run : layout.glyphRuns()) {
        glyphs += run.glyphIndexes();
    }
    return glyphs;
}

// A command the person types is shown as typed: monospaced, "--" as two hyphens (no ligature
// or contextual form), and selectable to copy.
TEST_F(VpnPermissionScreenTest, TheGuidesCommandsAreShownAsTypedAndCanBeSelected) {
    struct Case {
        const char *error;
        QString command;
    };
    for (const Case &c :
         {Case{"@vpnErrorSystemExtension", QStringLiteral("sudo systemctl enable --now velmorvpn-service")},
          Case{"@vpnErrorSystemExtensionMoveApp", QStringLiteral("sudo usermod -aG velmorvpn $USER")}}) {
        SCOPED_TRACE(c.error);
        press();
        answer({VpnProfileRequest::notAdded, QString::fromLatin1(c.error)});
        // The guide shown before may wait for its deletion.
        QLabel *label = nullptr;
        for (QLabel *each :
             guide()->findChildren<QLabel *>(QString::fromLatin1(object_names::kVpnProfileGuideCommand))) {
            // A hidden label leaves the earlier find in place, so an old guide that comes later in
            // the list cannot push out the visible one.
            label = each->isVisible() ? each : label;
        }
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), c.command);
        EXPECT_EQ(label->accessibleName(), c.command);
        EXPECT_TRUE(QFontInfo(label->font()).fixedPitch()) << QFontInfo(label->font()).family().toStdString();
        // Masked to the two selection flags, so other interaction flags on the label do not
        // matter, but mouse and keyboard must both be able to select.
        EXPECT_EQ(label->textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard),
                  Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // A character laid out by itself has no neighbour to join with. If the font merged "--"
        // into one sign, the whole command would give other glyphs than this list, which holds the
        // hyphen's glyph twice.
        QList<quint32> alone;
        for (const QChar ch : c.command) {
            alone += glyphsOf(QString(ch), label->font());
        }
        EXPECT_EQ(glyphsOf(c.command, label->font()), alone);
    }
}

TEST_F(VpnPermissionScreenTest, AnApprovalGuideOffersTheSettingsPageOnlyWhereThereIsOne) {
    settingsUrl = QUrl(QStringLiteral("https://settings.example/approve"));
    // Builds a new screen, because the one from the constructor was given the empty address.
    navigator->replaceAll(QString::fromLatin1(routes::kVpnProfileOnboarding));
    flush();
    press();
    answer({VpnProfileRequest::notAdded, QStringLiteral("@vpnErrorSystemExtension")});
    EXPECT_TRUE(shown(object_names::kVpnProfileOpenSettings));
    // With the settings button on show, the main button steps back to the outlined look; without
    // it, the same guide leaves it filled.
    EXPECT_EQ(mainButton()->property("velmorButton").toString(), QStringLiteral("outlined"));
    press();
    answer({VpnProfileRequest::notAdded, QStringLiteral("@vpnErrorSystemExtensionRestart")});
    // The address is still set, so it is the kind of guide that decides here: a restart has
    // nothing to approve.
    EXPECT_FALSE(shown(object_names::kVpnProfileOpenSettings));
}

TEST_F(VpnPermissionScreenTest, ANewRequestClearsTheLastRefusal) {
    press();
    answer({VpnProfileRequest::notAdded, QStringLiteral("@vpnErrorSystemExtension")});
    ASSERT_TRUE(shown(object_names::kVpnProfileGuide));
    press();
    EXPECT_FALSE(shown(object_names::kVpnProfileGuide));
    EXPECT_FALSE(shown(object_names::kVpnProfileErrorBox));
    // The refusal is gone as soon as the new request starts, before any answer, and the step holds
    // no result while it waits.
    EXPECT_FALSE(screen->stepState().lastResult.has_value());
}

TEST_F(VpnPermissionScreenTest, AGrantStoresTheFlagAndReplacesTheStackWithMain) {
    navigator->push(QString::fromLatin1(routes::kVpnProfileOnboarding)); // a route below it goes too
    flush();
    press();
    answer({VpnProfileRequest::granted});
    // The flag is stored once, and the way to the main route leads through that store.
    EXPECT_EQ(stores, 1);
    EXPECT_EQ(navigator->routeNames(), QStringList{QString::fromLatin1(routes::kMain)});
}

TEST_F(VpnPermissionScreenTest, AFlagThatIsNotStoredShowsAnErrorAndStays) {
    // Both rounds run on the same screen. When the store throws, its answer is never reached, so
    // the false set below matters to the first round only.
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "the write fails" : "the write is refused");
        storeThrows = throws;
        storeAnswer = false;
        press();
        answer({VpnProfileRequest::granted});
        EXPECT_EQ(navigator->currentRouteName(), QString::fromLatin1(routes::kVpnProfileOnboarding));
        EXPECT_TRUE(shown(object_names::kVpnProfileErrorBox));
        // The same general text for both failures; the exception's own message is not shown to the
        // user.
        EXPECT_EQ(errorText(), QStringLiteral("VPN setup failed. Please try again."));
        EXPECT_EQ(mainButton()->accessibleName(), QStringLiteral("Try Again"));
        EXPECT_TRUE(mainButton()->isEnabled());
    }
    // Trying again with a store that works goes on.
    storeThrows = false;
    storeAnswer = true;
    // The step is not spent after two failures: a new press asks the engine again and then stores
    // again, on the same screen.
    press();
    answer({VpnProfileRequest::granted});
    EXPECT_EQ(navigator->routeNames(), QStringList{QString::fromLatin1(routes::kMain)});
}

TEST_F(VpnPermissionScreenTest, TheSlowNoticeAppearsAfterTenSecondsUnlessASystemDialogCameFirst) {
    struct Case {
        const char *name;
        runtime::Duration inactiveAt; // 0: never
        runtime::Duration answerAt;
        bool noticeBeforeAnswer;
    };
    // The first case stops one millisecond short of the ten seconds. In the third the dialog comes
    // at 3 s and the notice must still be missing at 60 s, so the dialog calls it off for good and
    // does not just delay it.
    const std::vector<Case> cases{
        {"granted within ten seconds", 0ms, 9999ms, false},
        {"slow request", 0ms, 30s, true},
        {"a system dialog before ten seconds", 3s, 60s, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh screen for each case, so that no timer or dialog from the case before plays a
        // part.
        navigator->replaceAll(QString::fromLatin1(routes::kVpnProfileOnboarding));
        flush();
        press();
        runtime::Duration at{0};
        if (c.inactiveAt > 0ms) {
            elapse(c.inactiveAt);
            at = c.inactiveAt;
            ASSERT_TRUE(inactive);
            inactive();
            flush();
        }
        // Both times count from the press, so the part already elapsed is taken off: 60 s less 3 s
        // leaves 57 s.
        elapse(c.answerAt - at);
        EXPECT_EQ(shown(object_names::kVpnProfileSlowNotice), c.noticeBeforeAnswer);
        answer({VpnProfileRequest::notAdded, QStringLiteral("@vpnSetupFailed")});
        EXPECT_FALSE(shown(object_names::kVpnProfileSlowNotice));
        // Long enough for a timer left running by the request to fire, which would bring the
        // notice up after the answer.
        elapse(20s);
        EXPECT_FALSE(shown(object_names::kVpnProfileSlowNotice));
    }
}

TEST_F(VpnPermissionScreenTest, ASystemDialogHidesTheSlowNoticeOnlyWhileRequesting) {
    press();
    // The limit itself counts: the notice is up once exactly the delay has passed.
    elapse(VpnPermissionScreen::kSlowNoticeDelay);
    ASSERT_TRUE(shown(object_names::kVpnProfileSlowNotice));
    inactive();
    flush();
    EXPECT_FALSE(shown(object_names::kVpnProfileSlowNotice));
    // Still requesting: the button refuses presses (it keeps the focus, so it is not disabled).
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(mainButton())->state().disabled);
    answer({VpnProfileRequest::timedOut, QStringLiteral("@vpnSetupTimedOut")});
    inactive(); // nothing to hide, nothing breaks
    flush();
    EXPECT_TRUE(shown(object_names::kVpnProfileErrorBox));
}

TEST_F(VpnPermissionScreenTest, AConflictOpensTheDialogWhoseRetryRequestsAgain) {
    press();
    answer({VpnProfileRequest::alwaysOn, QString(), VpnConflict{}});
    ASSERT_EQ(conflicts.size(), 1u);
    ASSERT_TRUE(retry);
    retry();
    flush();
    // The dialog's retry goes through the same request as the button, this time without a press.
    EXPECT_EQ(engine->requests, 2);
    // The same conflict published again is not a new one.
    engine->publish(engine->state());
    flush();
    // The engine's new request clears the error and the declined flag but not the conflict, so the
    // state still carries the old one. Opening a dialog for every published state would show it
    // again here.
    EXPECT_EQ(conflicts.size(), 1u);
}

TEST_F(VpnPermissionScreenTest, WideWindowsPutTheDeclarationBesideTheColumn) {
    struct Case {
        int width;
        bool wide;
    };
    // The limit lies at 1000, which is wide, while 999 is not. The order goes to and fro so that
    // the layout has to change in both directions on a living screen.
    for (const Case c : {Case{1000, true}, Case{999, false}, Case{1280, true}, Case{800, false}}) {
        SCOPED_TRACE(c.width);
        window.resize(c.width, 700);
        flush();
        EXPECT_EQ(screen->isWide(), c.wide);
        EXPECT_EQ(shown(object_names::kVpnProfileDeclarationCard), c.wide);
        auto *cardBlock = in(object_names::kVpnProfileInfoCard)->findChild<DataUseBlock *>();
        // The same declaration also exists inside the info card, and the two take turns: one is
        // visible exactly when the other is not.
        EXPECT_EQ(cardBlock->isVisibleTo(&window), !c.wide);
    }
}

// The declaration is a card in either look: its own surface inside a hairline edge, on the page.
TEST_F(VpnPermissionScreenTest, TheDeclarationIsDrawnAsACard) {
    auto *card = find<VpnProfileDeclarationCard>(object_names::kVpnProfileDeclarationCard);
    // Wide enough for the card to stand beside the column; in a narrow window it would be hidden
    // and the grab would say nothing.
    window.resize(1280, 800);
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark);
        design::applyTheme(dark);
        flush();
        ASSERT_TRUE(card->isVisible());
        const auto &c = kit::colors();
        ASSERT_NE(c.surface, c.background) << "the look must tell the card from the page";
        const QImage image = card->grab().toImage();
        const int middle = image.height() / 2;
        // Half the padding in from the left and halfway down: inside the edge but before the text,
        // so the pixel is bare surface.
        EXPECT_EQ(image.pixelColor(design::Spacing::xxl / 2, middle).rgb(), c.surface.rgb());
        // The outermost column belongs to the edge. It only has to differ from the surface, so the
        // edge's own colour can change without touching this test.
        EXPECT_NE(image.pixelColor(0, middle).rgb(), c.surface.rgb()) << "no edge";
    }
}

TEST_F(VpnPermissionScreenTest, TheDeclarationGrowsToItsContentUpToTheWindowsHeight) {
    auto *card = find<VpnProfileDeclarationCard>(object_names::kVpnProfileDeclarationCard);
    // Tall enough for the whole block: nothing to scroll. Short: the card takes the height it has
    // (less the margins) and scrolls.
    window.resize(1280, 1400);
    flush();
    ASSERT_TRUE(card->isVisible());
    // A bar with a maximum of zero has nowhere to go, so the whole declaration is in view.
    EXPECT_EQ(card->verticalScrollBar()->maximum(), 0) << "height " << card->height();
    window.resize(1280, 520);
    flush();
    EXPECT_GT(card->verticalScrollBar()->maximum(), 0);
    // The lower bound keeps the card from shrinking more than it must: the window's 520 less two
    // xxl margins and one xxxl, with one pixel allowed for rounding.
    EXPECT_GE(card->height(), 520 - 2 * design::Spacing::xxl - design::Spacing::xxxl - 1);
}

// The card takes focus, so a screen reader announces its name: in the app's language, following it.
TEST_F(VpnPermissionScreenTest, TheDeclarationIsAnnouncedInTheAppsLanguage) {
    LocalizationRoot root;
    auto *card = find<VpnProfileDeclarationCard>(object_names::kVpnProfileDeclarationCard);
    for (const char *code : {"en", "ar"}) {
        SCOPED_TRACE(code);
        root.setOverride(AppLocale(QString::fromLatin1(code)));
        flush();
        // Looked up again after each switch, so the expected name is in the language just set and
        // a name fixed when the card was built would fail on the second round.
        const AppLocalizations &t = *AppLocalizations::of();
        EXPECT_EQ(card->accessibleName(), t.vpnProfileDataCollectedTitle() + QStringLiteral(", ") +
                                              t.vpnProfileDataNotCollectedTitle() + QStringLiteral(", ") +
                                              t.vpnProfileDataPurposeTitle());
    }
}

TEST_F(VpnPermissionScreenTest, ArrowKeysScrollTheDeclarationAndPassOnAtItsEnds) {
    // Low enough for the card to need scrolling and still wide enough for it to be shown.
    window.resize(1200, 460);
    flush();
    auto *card = find<VpnProfileDeclarationCard>(object_names::kVpnProfileDeclarationCard);
    ASSERT_TRUE(card->isVisible());
    QScrollBar *bar = card->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the fixture's card must be shorter than its content";
    card->setFocus(Qt::TabFocusReason);
    // A key the card does not consume goes on to the widgets around it.
    struct PassedOn : QObject {
        int keys = 0;
        bool eventFilter(QObject *, QEvent *event) override {
            // Adds one for a key press and nothing for other events; returning false lets the
            // event go on as usual.
            keys += event->type() == QEvent::KeyPress;
            return false;
        }
    } passedOn;
    // Qt offers a key event to the parent when the widget ignores it, so a filter on the parent
    // sees just the keys the card has passed on.
    card->parentWidget()->installEventFilter(&passedOn);
    // Sends one key to the card and tells whether the card kept it: true when the parent's count
    // did not change.
    const auto send = [card, &passedOn](Qt::Key key) {
        const int before = passedOn.keys;
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(card, &event);
        flush();
        return passedOn.keys == before;
    };
    EXPECT_FALSE(send(Qt::Key_Up)) << "nothing above the start";
    EXPECT_TRUE(send(Qt::Key_Down));
    // One press moves the view by 60 percent of its height, cut off at the end of the content: 180
    // for a viewport 300 high, or the maximum if that is less.
    EXPECT_EQ(bar->value(), std::min(bar->maximum(), int(card->viewport()->height() * 0.6)));
    // Every press before the end must be kept by the card, including the last one, which may move
    // less than a full step. The assertion also ends the loop should a key pass on early.
    while (bar->value() < bar->maximum()) {
        ASSERT_TRUE(send(Qt::Key_Down));
    }
    EXPECT_FALSE(send(Qt::Key_Down)) << "at the end the key passes on";
    // The end is not a dead stop: with content above, the opposite key is the card's again.
    EXPECT_TRUE(send(Qt::Key_Up));
}

} // namespace
} // namespace velmor
