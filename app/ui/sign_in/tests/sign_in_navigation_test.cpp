/*
 * Checks how the sign-in screens hand over to the dashboard, using a navigator whose pages are
 * plain labels. The fixture records each page by route name, so a test can put a widget inside a
 * page and ask about the route around it. Account states are published by hand, and flush() runs
 * before a test looks at what a success watch did to the history.
 */
#include "navigation/navigator.h"
#include "navigation/route_names.h"
#include "runtime/state_holder.h"
#include "testing/virtual_time.h"
#include "ui/sign_in/sign_in_navigation.h"

#include <QApplication>
#include <QLabel>

#include <gtest/gtest.h>

#include <map>

namespace velmor {
namespace {

using testing::flush;

// The account's projected state as the test publishes it.
class ScriptedAccount final : public runtime::StateHolder<AuthUiState> {
public:
    ScriptedAccount() : StateHolder(AuthUiState{}) {}
    // Starts from the current state, so fields not set here carry over. The email is overwritten
    // each time: publishing without one clears it.
    void publish(AuthStatus status, std::optional<QString> email = std::nullopt) {
        AuthUiState next = state();
        next.status = status;
        next.email = std::move(email);
        next.isLoggedIn = status == AuthStatus::success;
        emit(next);
    }
};

class SignInNavigationTest : public testing::VirtualTimeTest {
public:
    SignInNavigationTest()
        : navigator([this](const RouteSettings &route) {
              auto *page = new QLabel(route.name);
              pages[route.name] = page;
              return page;
          }) {}

    Navigator navigator;
    // Opening a name again overwrites its entry, so this gives the newest page of that name. A
    // QPointer turns null when its page is deleted.
    std::map<QString, QPointer<QWidget>> pages;
    std::shared_ptr<ScriptedAccount> account = std::make_shared<ScriptedAccount>();
};

TEST_F(SignInNavigationTest, TheDashboardOpensAloneMarkedAsRightAfterASignIn) {
    // Three routes deep, so a dashboard merely pushed on top would leave four names and fail the
    // check below.
    for (const char *route : {routes::kWelcome, routes::kSignIn, routes::kDeviceSignIn}) {
        navigator.push(QString::fromLatin1(route));
    }
    // A widget deep inside the sign-in page stands for its route.
    auto *inside = new QWidget(pages[QString::fromLatin1(routes::kDeviceSignIn)]);
    openDashboardAfterSignIn(inside);
    EXPECT_EQ(navigator.routeNames(), QStringList{QString::fromLatin1(routes::kMain)});
    const RouteSettings *settings = navigator.settingsOf(navigator.currentPage());
    ASSERT_NE(settings, nullptr);
    // The pointer form of any_cast gives null for another type instead of throwing, so the next
    // check can report it.
    const auto *arguments = std::any_cast<MainScreenArguments>(&settings->arguments);
    ASSERT_NE(arguments, nullptr) << "the dashboard was opened without its argument";
    EXPECT_TRUE(arguments->afterSignIn);
    // Back from the dashboard leads to no sign-in screen.
    EXPECT_FALSE(navigator.pop());
    EXPECT_EQ(navigator.routeNames(), QStringList{QString::fromLatin1(routes::kMain)});
}

TEST_F(SignInNavigationTest, ARouteCountsAsActiveWhileInTheHistoryEvenCovered) {
    navigator.push(QString::fromLatin1(routes::kWelcome));
    navigator.push(QString::fromLatin1(routes::kLogin));
    QPointer<QWidget> login = pages[QString::fromLatin1(routes::kLogin)];
    auto *field = new QWidget(login);
    EXPECT_TRUE(signInRouteActive(field));
    navigator.push(QString::fromLatin1(routes::kDeviceSignIn));
    EXPECT_TRUE(signInRouteActive(field)) << "a covered route is still in the history";
    // The replaced route lies under the top one: kWelcome, kLogin, kDeviceSignIn becomes kWelcome,
    // kSignIn, kDeviceSignIn.
    navigator.replaceRoute(login, QString::fromLatin1(routes::kSignIn));
    EXPECT_FALSE(signInRouteActive(field)) << "a replaced route is gone";
    QWidget loose;
    EXPECT_TRUE(signInRouteActive(&loose)) << "no route: nothing to be inactive";
}

TEST_F(SignInNavigationTest, ASuccessLeavesOnlyFromARouteStillInTheHistory) {
    struct Case {
        const char *what;
        bool replaceFirst;
        QStringList expected;
        int stopped;
    };
    for (const Case &c : {Case{"route active", false, {QString::fromLatin1(routes::kMain)}, 1},
                          Case{"route replaced", true, {QString::fromLatin1(routes::kSignIn)}, 0}}) {
        SCOPED_TRACE(c.what);
        // A new account for each case, so the second does not begin with the first one's success.
        account = std::make_shared<ScriptedAccount>();
        navigator.replaceAll(QString::fromLatin1(routes::kLogin));
        QWidget *login = pages[QString::fromLatin1(routes::kLogin)];
        int stopped = 0;
        // Declared after the counter its callback refers to, so it is destroyed before the
        // counter.
        SignInSuccessWatch watch(*login, account, [&stopped] { ++stopped; });
        // Replacing after the watch is made shows that the route is judged when the success
        // arrives, not when watching began.
        if (c.replaceFirst) {
            navigator.replaceRoute(login, QString::fromLatin1(routes::kSignIn));
        }
        account->publish(AuthStatus::loading);
        account->publish(AuthStatus::success);
        flush();
        EXPECT_EQ(navigator.routeNames(), c.expected);
        EXPECT_EQ(stopped, c.stopped);
    }
}

TEST_F(SignInNavigationTest, OnlyAChangeToSuccessCountsNotASuccessAlreadyThere) {
    // Published before the watch exists, so success is the status it starts from.
    account->publish(AuthStatus::success);
    flush();
    navigator.push(QString::fromLatin1(routes::kDeviceSignIn));
    SignInSuccessWatch watch(*pages[QString::fromLatin1(routes::kDeviceSignIn)], account);
    // A new state with the same status.
    account->publish(AuthStatus::success, QStringLiteral("ada@example.com"));
    flush();
    EXPECT_EQ(navigator.routeNames(), QStringList{QString::fromLatin1(routes::kDeviceSignIn)});
}

} // namespace
} // namespace velmor
