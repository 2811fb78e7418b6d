/*
 * Checks the welcome screen from its layout rule to its links, on real widgets with faked
 * surroundings. The fixture hands the screen callbacks that read and write the fixture's own
 * members, so a test changes a member or clicks a button and then looks at the counterpart. Each
 * widget test calls open() first, which builds a navigator with the screen as its first route.
 * Clicks and resizes are followed by flush() before anything is read, since the screen may react
 * through posted events.
 */
#include "onboarding_fakes.h"

#include "config/app_environment.h"
#include "navigation/route_names.h"
#include "ui/common/focus_ring.h"
#include "ui/common/linked_text.h"
#include "ui/common/open_link.h"
#include "ui/common/settings_rows.h"
#include "ui/common/tests/kit_widget_test.h"
#include "ui/object_names.h"
#include "ui/onboarding/welcome_screen.h"

#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using testing::flush;

// The sizes sit on both sides of each limit. Two columns need a width of 900 and more width than
// height, so 900x899 passes and 900x900 does not. Otherwise the height decides: 640 pins the
// actions, 639 lets them scroll.
TEST(WelcomeLayout, BreakpointsOfWidthAndHeight) {
    struct Case {
        QSize size;
        WelcomeLayout layout;
    };
    const std::vector<Case> cases{
        {{900, 899}, WelcomeLayout::twoColumns},    {{1280, 720}, WelcomeLayout::twoColumns},
        {{900, 900}, WelcomeLayout::pinnedActions}, // not landscape
        {{899, 500}, WelcomeLayout::scrolling},     {{800, 639}, WelcomeLayout::scrolling},
        {{800, 640}, WelcomeLayout::pinnedActions},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(c.size.width()).arg(c.size.height()).toStdString());
        EXPECT_EQ(welcomeLayoutFor(c.size), c.layout);
    }
}

class WelcomeScreenTest : public testing::KitWidgetTest {
public:
    WelcomeScreenTest() {
        // The launcher is shared by the whole process, so the old one is kept for the destructor.
        // The replacement records each address and reports success without opening a browser.
        previousLauncher = setLinkLauncher([this](QUrl url) -> runtime::Task<bool> {
            opened << url.toString();
            co_return true;
        });
    }
    ~WelcomeScreenTest() override {
        // Deleted here, while the members still exist: the screen's callbacks use them, and ending
        // its subscription writes to choiceListener. After a test that has already deleted the
        // navigator the pointer is null and this does nothing.
        delete navigator;
        setLinkLauncher(previousLauncher);
    }

    void open(QSize size = {1280, 720}) {
        window.resize(size);
        layout->setContentsMargins(0, 0, 0, 0);
        navigator = testing::navigatorWith(QString::fromLatin1(routes::kWelcome), [this] {
            screen = new WelcomeScreen(sources());
            // The factory also leaves the screen in a member, so the tests can ask it for its
            // layout.
            return screen;
        });
        show(navigator);
        navigator->push(QString::fromLatin1(routes::kWelcome));
        flush();
    }

    WelcomeScreen::Sources sources() {
        WelcomeScreen::Sources s;
        s.usageOffered = [this] { return offered; };
        s.usageChoice = [this] { return choice; };
        s.listenUsageChoice = [this](std::function<void(const std::optional<bool> &)> listener) {
            // There is room for one listener, and ending the subscription empties the slot. The
            // tests call the slot directly, which works only while a screen is listening.
            choiceListener = std::move(listener);
            return runtime::Subscription([this] { choiceListener = nullptr; });
        };
        s.setUsageEnabled = [this](bool enabled) {
            // The statistics store the choice at once and tell their listeners.
            choice = enabled;
            choiceListener(choice);
        };
        s.markNoticeSeen = [this] { ++noticeSeen; };
        return s;
    }

    // The actions scroll with the rest when they sit in the same scroll view as the title.
    bool actionsScrollWithTitle() const {
        auto *actions = find<QPushButton>(object_names::kWelcomeContinue);
        auto *title = find(object_names::kWelcomeTitle);
        // Climbs from the button to the nearest scroll area around it. Pinned actions have none,
        // or one that does not hold the title, and both count as not scrolling along.
        QWidget *scroll = actions;
        while (scroll && !qobject_cast<QScrollArea *>(scroll)) {
            scroll = scroll->parentWidget();
        }
        return scroll && scroll->isAncestorOf(title);
    }

    Navigator *navigator = nullptr;
    WelcomeScreen *screen = nullptr;
    bool offered = true;
    std::optional<bool> choice = true;
    std::function<void(const std::optional<bool> &)> choiceListener;
    int noticeSeen = 0;
    QStringList opened;
    LinkLauncher previousLauncher;
};

TEST_F(WelcomeScreenTest, PlacesItsPartsByTheWindowsSize) {
    struct Case {
        QSize size;
        WelcomeLayout layout;
        bool divider;
        bool actionsScroll;
    };
    // Opened once and then resized, so each case also checks the change from the layout before it,
    // not just a fresh build.
    open();
    for (const Case &c : {Case{{900, 899}, WelcomeLayout::twoColumns, true, false},
                          Case{{899, 500}, WelcomeLayout::scrolling, false, true},
                          Case{{800, 639}, WelcomeLayout::scrolling, false, true},
                          Case{{800, 640}, WelcomeLayout::pinnedActions, false, false},
                          Case{{900, 900}, WelcomeLayout::pinnedActions, false, false},
                          Case{{1280, 720}, WelcomeLayout::twoColumns, true, false}}) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(c.size.width()).arg(c.size.height()).toStdString());
        window.resize(c.size);
        flush();
        EXPECT_EQ(screen->currentLayout(), c.layout);
        auto *divider = find(object_names::kWelcomeDivider);
        // A layout without the divider may either lack the widget or hide it.
        EXPECT_EQ(divider != nullptr && divider->isVisibleTo(&window), c.divider);
        EXPECT_EQ(actionsScrollWithTitle(), c.actionsScroll);
        // Every part is still there and shown.
        for (const char *name :
             {object_names::kOnboardingBrandLockup, object_names::kWelcomeTitle, object_names::kWelcomeDataUseCard,
              object_names::kWelcomeContinue, object_names::kWelcomeHaveAccount}) {
            ASSERT_NE(find(name), nullptr) << name;
            EXPECT_TRUE(find(name)->isVisibleTo(&window)) << name;
        }
    }
}

TEST_F(WelcomeScreenTest, TheWideLayoutFitsWithoutAScrollBarAndThePrivacyLinkStartsOnTheTextColumn) {
    open();
    for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        SCOPED_TRACE(direction == Qt::LeftToRight ? "ltr" : "rtl");
        QGuiApplication::setLayoutDirection(direction);
        for (const QSize size : {QSize(1280, 720)}) {
            window.resize(size);
            flush();
            ASSERT_EQ(screen->currentLayout(), WelcomeLayout::twoColumns);
            for (QScrollArea *scroll : screen->findChildren<QScrollArea *>()) {
                // The bar's maximum in the message is the number of pixels by which the content is
                // too tall.
                EXPECT_FALSE(scroll->verticalScrollBar()->isVisible())
                    << size.width() << "x" << size.height() << " scrolls by " << scroll->verticalScrollBar()->maximum();
            }
        }
        auto *link = find<QPushButton>(object_names::kDataUsePrivacyLink);
        auto *column = find(object_names::kDataUseBlock);
        ASSERT_TRUE(link && column);
        // The link's text (centred in its button) begins where the texts above it begin.
        const QWidget *text = link->parentWidget();
        // Half of the width that the text leaves free in the button. A link 120 wide with a text
        // of 100 has an inset of 10, so it must start at -10 for its text to start at 0.
        const int inset = (link->width() - link->fontMetrics().horizontalAdvance(link->text())) / 2;
        // Right to left, the distance is measured from the parent's right edge. QRect::right() is
        // one less than left plus width, hence the extra 1: in a parent 400 wide, a link from 290
        // with width 120 has its right at 409, and 400 - 409 - 1 + 10 is 0.
        const int linkStart = direction == Qt::LeftToRight ? link->geometry().left() + inset
                                                           : text->width() - link->geometry().right() - 1 + inset;
        // One pixel of play, as halving an odd width rounds.
        EXPECT_LE(std::abs(linkStart), 1) << "indented by " << linkStart;
    }
    // The direction belongs to the application and would carry over into later tests.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

TEST_F(WelcomeScreenTest, TheUsageSwitchShowsOnlyWhereOfferedAndStoresAChange) {
    offered = false;
    open();
    auto *toggle = find<SettingsToggle>(object_names::kWelcomeUsageToggle);
    // The switch exists even when it is not offered; it is only hidden.
    EXPECT_FALSE(toggle->isVisibleTo(&window));
    offered = true;
    // Nothing announces the change of offered by itself. The screen asks again when its listener
    // is called.
    choiceListener(choice); // the choice has loaded
    flush();
    ASSERT_TRUE(toggle->isVisibleTo(&window));
    EXPECT_TRUE(toggle->value());
    toggle->click();
    flush();
    // An unset choice would not equal false, so this also proves that something was stored.
    EXPECT_EQ(choice, false);
    EXPECT_FALSE(toggle->value());
}

// Each button must count the notice exactly once and push its route on top, so that going back
// returns to the welcome screen.
TEST_F(WelcomeScreenTest, BothWaysOnMarkTheNoticeSeenAndKeepTheScreenBelow) {
    struct Case {
        const char *button;
        QString route;
    };
    for (const Case &c : {Case{object_names::kWelcomeHaveAccount, routes::signedOutReturnRoute()},
                          Case{object_names::kWelcomeContinue, QString::fromLatin1(routes::kRegister)}}) {
        SCOPED_TRACE(c.button);
        noticeSeen = 0;
        open();
        find<QPushButton>(c.button)->click();
        flush();
        EXPECT_EQ(noticeSeen, 1);
        EXPECT_EQ(navigator->routeNames(), (QStringList{QString::fromLatin1(routes::kWelcome), c.route}));
        ASSERT_TRUE(navigator->pop());
        flush();
        // Taken out of the window before the next round opens its own navigator. The null pointer
        // keeps the destructor from deleting the last one twice.
        layout->removeWidget(navigator);
        delete navigator;
        navigator = nullptr;
    }
}

TEST_F(WelcomeScreenTest, AnInstalledSignUpOpenerTakesContinue) {
    int openedSignUp = 0;
    setSignUpOpener([&openedSignUp](Navigator &) { ++openedSignUp; });
    open();
    find<QPushButton>(object_names::kWelcomeContinue)->click();
    flush();
    // Removed before the checks, because the opener is global and holds a reference to a local
    // variable of this test.
    setSignUpOpener({});
    EXPECT_EQ(openedSignUp, 1);
    // With an opener installed, the screen must not push the register route as well.
    EXPECT_EQ(navigator->routeNames(), QStringList{QString::fromLatin1(routes::kWelcome)});
}

TEST_F(WelcomeScreenTest, TheTermsAndPrivacyLinksOpenTheirPages) {
    open();
    auto *terms = find<LinkedText>(object_names::kWelcomeTerms);
    ASSERT_EQ(terms->linkButtons().size(), 2);
    for (auto *button : terms->linkButtons()) {
        button->click();
    }
    find<QPushButton>(object_names::kDataUsePrivacyLink)->click();
    flush();
    // The order is that of the clicks: the two links of the terms text, then the link of the
    // data-use block.
    EXPECT_EQ(opened, (QStringList{constants::termsOfServiceUrl(), constants::privacyPolicyUrl(),
                                   constants::privacyPolicyUrl()}));
}

} // namespace
} // namespace velmor
