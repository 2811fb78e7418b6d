/*
 * Checks the notification step first as a pure size calculation and then as a live screen on a
 * navigator. The fixture puts a placeholder for the VPN step under the screen and replaces the
 * store with a completer, so a test decides when and how the write ends. A press therefore runs up
 * to the pending store, the test looks at the waiting screen, and finishing the completer lets the
 * screen move on. Each change is followed by a flush before anything is read.
 */
#include "onboarding_fakes.h"

#include "navigation/route_names.h"
#include "ui/common/kit_style.h"
#include "ui/common/tests/kit_widget_test.h"
#include "ui/object_names.h"
#include "ui/onboarding/notification_permission_screen.h"
#include "ui/onboarding/onboarding_parts.h"

#include <QPushButton>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using testing::flush;

// The table pins two separate ways to become compact. 1000x1200 is compact by its width although
// it is portrait, while 900x800 is compact as a short landscape: the same width at 821 high is
// roomy again. Only the short landscape gets the 72 pixel bottom space.
TEST(NotificationLayout, CompactAndRoomySizes) {
    struct Case {
        QSize size;
        bool compact;
        bool shortLandscape;
        int bottom;
        int badge;
    };
    const std::vector<Case> cases{
        {{1000, 700}, true, true, 72, 64},   {{1000, 1200}, true, false, 24, 64}, // wide but portrait
        {{800, 900}, false, false, 24, 100}, {{900, 800}, true, true, 72, 64},
        {{900, 821}, false, false, 24, 100}, {{820, 820}, false, false, 24, 100}, // square is not landscape
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(c.size.width()).arg(c.size.height()).toStdString());
        const NotificationLayout layout = notificationLayoutFor(c.size);
        EXPECT_EQ(layout.compact, c.compact);
        EXPECT_EQ(layout.shortLandscape, c.shortLandscape);
        EXPECT_EQ(layout.bottomSpace, c.bottom);
        EXPECT_EQ(layout.badge, c.badge);
        // Top space and title size depend on compact alone, so they are worked out here and not
        // listed: 1000x1200 expects 12 and 24, 800x900 expects 40 and 28.
        EXPECT_EQ(layout.topSpace, c.compact ? 12 : 40);
        EXPECT_EQ(layout.titleSize, c.compact ? 24 : 28);
    }
}

class NotificationScreenTest : public testing::KitWidgetTest {
public:
    NotificationScreenTest() {
        window.resize(900, 800);
        layout->setContentsMargins(0, 0, 0, 0);
        // Runs whenever the route is built, so the screen pointer follows the newest instance.
        navigator = testing::navigatorWith(QString::fromLatin1(routes::kNotificationOnboarding), [this] {
            screen = new NotificationPermissionScreen(sources());
            return screen;
        });
        show(navigator);
        // This route is a placeholder here. It lies below the tested screen so that the tests can
        // tell replacing the top route from clearing the stack.
        navigator->push(QString::fromLatin1(routes::kVpnProfileOnboarding));
        navigator->push(QString::fromLatin1(routes::kNotificationOnboarding));
        flush();
    }
    // The navigator goes while the members its screen's callbacks reach through this are still
    // alive.
    ~NotificationScreenTest() override { delete navigator; }

    NotificationPermissionScreen::Sources sources() {
        NotificationPermissionScreen::Sources s;
        // Counts the call at once, then waits until the test finishes the completer. The local
        // copy keeps that completer alive even if the test resets the member meanwhile.
        s.storeSeen = [this]() -> runtime::Task<bool> {
            ++stores;
            if (!store) {
                store = std::make_shared<runtime::Completer<bool>>();
            }
            auto pending = store;
            co_return co_await pending->future();
        };
        return s;
    }

    // Within the screen on top: a replaced one may wait for its deletion.
    template<typename W = QWidget>
    W *in(const char *name) const {
        return screen->findChild<W *>(QString::fromLatin1(name));
    }

    Navigator *navigator = nullptr;
    NotificationPermissionScreen *screen = nullptr;
    // Null until the first store call; a test that finishes it must have pressed a button first.
    std::shared_ptr<runtime::Completer<bool>> store;
    int stores = 0;
};

TEST_F(NotificationScreenTest, BothButtonsStoreTheFlagAndReplaceTheRouteWithWelcome) {
    struct Case {
        const char *button;
        bool busyWhileStoring;
        std::function<void(runtime::Completer<bool> &)> finish;
    };
    const std::vector<Case> cases{
        {object_names::kNotificationsEnable, true, [](auto &c) { c.complete(true); }},
        {object_names::kNotificationsNotNow, false, [](auto &c) { c.complete(true); }},
        // The flag only records that the step was seen: a store that fails does not hold the user.
        {object_names::kNotificationsEnable, true, [](auto &c) { c.complete(false); }},
        {object_names::kNotificationsNotNow, false,
         [](auto &c) { c.completeError(std::make_exception_ptr(std::runtime_error("disk full"))); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.button);
        navigator->replaceAll(QString::fromLatin1(routes::kVpnProfileOnboarding));
        navigator->push(QString::fromLatin1(routes::kNotificationOnboarding));
        flush();
        // A completer can be used for one case only. Left in place, the finished one would let the
        // next store end at once and the waiting state could not be seen.
        store.reset();
        stores = 0;
        in<QPushButton>(c.button)->click();
        flush();
        ASSERT_EQ(stores, 1);
        EXPECT_EQ(screen->busy(), c.busyWhileStoring);
        // Not Now stays enabled during its own store, so the clicks below also show that a second
        // press is ignored without the help of a disabled button.
        EXPECT_EQ(in<QPushButton>(object_names::kNotificationsNotNow)->isEnabled(), !c.busyWhileStoring);
        // Nothing more happens while the flag is being stored.
        in<QPushButton>(object_names::kNotificationsEnable)->click();
        in<QPushButton>(object_names::kNotificationsNotNow)->click();
        flush();
        EXPECT_EQ(stores, 1);
        EXPECT_EQ(navigator->currentRouteName(), QString::fromLatin1(routes::kNotificationOnboarding));
        c.finish(*store);
        flush();
        // The VPN step is still at the bottom: only the top route was replaced, with the same
        // outcome for a stored flag, a refused one and an exception.
        EXPECT_EQ(navigator->routeNames(),
                  (QStringList{QString::fromLatin1(routes::kVpnProfileOnboarding), routes::signedOutStartRoute()}));
    }
}

TEST_F(NotificationScreenTest, NotNowIsInTheSecondaryTextColourAtFifteenPixels) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        design::applyTheme(dark);
        // Lets the new look reach the button before its font and pixels are read.
        flush();
        auto *notNow = in<QPushButton>(object_names::kNotificationsNotNow);
        EXPECT_EQ(notNow->font().pixelSize(), int(design::TypeSize::bodyLarge));
        const QColor ink = testing::inkColour(*notNow);
        EXPECT_TRUE(testing::nearColour(ink, kit::colors().textSecondary))
            << ink.name().toStdString() << " is not " << kit::colors().textSecondary.name().toStdString();
    }
}

TEST_F(NotificationScreenTest, SizesFollowTheWindow) {
    for (const QSize size : {QSize(1000, 700), QSize(800, 900), QSize(900, 800)}) {
        window.resize(size);
        flush();
        // Compared with the layout for the screen's own size, which is what the screen has to go
        // by, and not with the window's.
        EXPECT_EQ(screen->currentLayout(), notificationLayoutFor(screen->size()));
        auto *button = in(object_names::kNotificationsEnable);
        // The buttons sit above the bottom space, whatever the layout.
        const int bottom = screen->height() - button->mapTo(screen, QPoint(0, button->height())).y();
        // A lower bound, because the other button may take up room below this one. In a short
        // landscape such as 900x800 at least 72 pixels must remain under the button's lower edge.
        EXPECT_GE(bottom, screen->currentLayout().bottomSpace);
    }
}

} // namespace
} // namespace velmor
