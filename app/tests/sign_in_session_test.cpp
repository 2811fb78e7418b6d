// Sign-in over the product's session: its routes, account and backend, from the social sheet
// and the device sign-in screen to the dashboard.

#include "ui/sign_in/tests/sign_in_fixture.h"

#include "navigation/navigator.h"
#include "navigation/overlay_host.h"
#include "navigation/route_names.h"
#include "shell/session_view.h"
#include "ui/common/open_link.h"
#include "ui/common/platform_alert.h"
#include "ui/object_names.h"
#include "ui/sign_in/desktop_social_sign_in_sheet.h"
#include "ui/sign_in/sign_in_navigation.h"

#include <QKeyEvent>
#include <QPushButton>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using namespace sign_in_testing;
using namespace std::chrono_literals;
namespace names = object_names;

// The product's session on the signed-out sign-in route, with a recording browser; the sheet
// opens from that route's page, which leaves for the dashboard on a sign-in as the sign-in
// screens do.
class DesktopSocialSheetTest : public SignInFixture {
public:
    // setLinkLauncher hands back the launcher it replaces, which the destructor puts back. The new
    // one captures this fixture, so it must not stay installed after the fixture is gone.
    DesktopSocialSheetTest() {
        previousLauncher = setLinkLauncher([this](QUrl url) -> runtime::Task<bool> {
            opened << url;
            co_return true;
        });
    }
    // The view is null when a test ends before openSheet() makes it. Otherwise it is detached from
    // the layout and its parent first, since the unique_ptr owns it. This body runs before the
    // members are destroyed, so the watch and the sheet's task still exist during dispose().
    ~DesktopSocialSheetTest() override {
        if (view) {
            layout->removeWidget(view.get());
            view->setParent(nullptr);
            view->dispose();
        }
        setLinkLauncher(previousLauncher);
    }

    // Walks the path a user takes: welcome route, then sign-in route, then the sheet over that
    // page. The backend answers must be scripted before this call, because the sheet asks for its
    // code as soon as it is shown. It returns void because ASSERT_TRUE needs that.
    void openSheet(NativeSocialProvider provider = NativeSocialProvider::google,
                   NativeSocialIntent intent = NativeSocialIntent::login) {
        view = std::make_unique<SessionView>(EnvironmentSession::current(), factories(), SessionView::Options{});
        show(view.get());
        navigator = view->navigator();
        ASSERT_TRUE(until([&] { return navigator->currentRouteName() == QString::fromLatin1(routes::kWelcome); }))
            << navigator->routeNames().join(QLatin1Char(' ')).toStdString();
        navigator->push(QString::fromLatin1(routes::kSignIn));
        opener = navigator->currentPage();
        // The watch is in place before the sheet opens, so a sign-in cannot come before there is
        // something to react to it.
        watch = std::make_unique<SignInSuccessWatch>(*opener, view->scope().authViewModel());
        // The task that show() returns is kept running here; done() on it is how the tests learn
        // that the sheet has closed.
        sheetClosed.emplace(DesktopSocialSignInSheet::show(opener, intent, provider));
        testing::flush();
        ASSERT_TRUE(shown(names::kDesktopSocialSheet));
    }
    QWidget *modal() const { return view->overlays()->shown(OverlayKind::dialog); }
    bool signedIn() const { return view->scope().authCubit()->state().loggedIn; }
    void press(const char *name) {
        find<QPushButton>(name)->click();
        testing::flush();
    }
    // Real time for late answers to arrive, then virtual time for polls that should not come.
    void letTimePass() {
        // The condition never holds, so the wait ends only by its quiet time or its 900 ms limit.
        // The 30 s that follow are virtual and cost no real waiting.
        testing::driveUntil([] { return false; }, {.realQuiet = 50ms, .realLimit = 900ms});
        scheduler.advance(30s);
        testing::flush(kRealIo);
    }

    // Declared before the watch, which is built on this view's scope, so the watch is destroyed
    // first.
    std::unique_ptr<SessionView> view;
    Navigator *navigator = nullptr;
    // A QPointer turns null by itself if the page is deleted, as it may be once the dashboard
    // replaces the sign-in route.
    QPointer<QWidget> opener;
    std::unique_ptr<SignInSuccessWatch> watch;
    std::optional<testing::Started<void>> sheetClosed;
    QList<QUrl> opened;
    LinkLauncher previousLauncher;
};

TEST_F(DesktopSocialSheetTest, ASignInApprovedThroughTheBackendEndsOnTheDashboardAlone) {
    answerCode();
    answerPolls();
    rememberProfileSetUp();
    openSheet(NativeSocialProvider::google, NativeSocialIntent::login);
    EXPECT_EQ(textOf(names::kDesktopSocialStatus), QStringLiteral("Getting a sign-in code…"));
    // The browser opens only after the code has arrived, so this wait also covers the request for
    // the code.
    ASSERT_TRUE(until([&] { return opened.size() == 1; }));
    const QUrlQuery query(opened[0]);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("user_code")), QStringLiteral("BCDF-GHJK"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("provider")), QStringLiteral("google"));
    EXPECT_FALSE(query.hasQueryItem(QStringLiteral("intent")));
    // The sheet shows the same code that the link carries, so the user can compare the two.
    EXPECT_EQ(textOf(names::kDesktopSocialUserCode), QStringLiteral("BCDF-GHJK"));
    EXPECT_EQ(textOf(names::kDesktopSocialHint),
              QStringLiteral("Sign in with Google in the browser window that opened, then approve this device."));
    EXPECT_EQ(textOf(names::kDesktopSocialStatus), QStringLiteral("Waiting for your browser…"));

    // Up to here the polls had no approval to deliver, so the checks above describe the waiting
    // state.
    approve();
    ASSERT_TRUE(until([&] { return navigator->currentRouteName() == QString::fromLatin1(routes::kMain); }))
        << navigator->routeNames().join(QLatin1Char(' ')).toStdString();
    // The whole stack is compared, not just its top: welcome and sign-in must both be gone,
    // leaving nothing to go back to.
    EXPECT_EQ(navigator->routeNames(), QStringList{QString::fromLatin1(routes::kMain)});
    EXPECT_TRUE(signedIn());
    // Waited for separately, since the route can change before the sheet's task has ended.
    ASSERT_TRUE(until([&] { return sheetClosed->done(); })) << "the sheet outlived the sign-in";
    EXPECT_EQ(modal(), nullptr) << "something was shown over the dashboard";
    EXPECT_EQ(opened.size(), 1) << "the browser opened more than once by itself";
}

TEST_F(DesktopSocialSheetTest, CancelWhileTheCodeIsRequestedOpensNoBrowserAndNothingSignsIn) {
    // The code's answer is held back by 400 ms, so the cancel falls while the request is still
    // open.
    answerCode(QStringLiteral("BCDF-GHJK"), 600, 5, 400ms);
    answerPolls();
    // Approved in advance: a single poll would sign in. Staying signed out therefore shows that
    // the flow stopped, not that it was still waiting for an approval.
    approve();
    openSheet(NativeSocialProvider::apple, NativeSocialIntent::signup);
    EXPECT_EQ(textOf(names::kDesktopSocialStatus), QStringLiteral("Getting a sign-in code…"));
    press(names::kDesktopSocialCancel);
    ASSERT_TRUE(until([&] { return sheetClosed->done(); }));
    EXPECT_EQ(modal(), nullptr) << "a message was shown for a cancel";
    // The checks below are for things that must not happen, so they mean something only after the
    // late answer and any polls have had time to come.
    letTimePass();
    EXPECT_TRUE(opened.isEmpty()) << "the late code opened the browser";
    EXPECT_EQ(requestsTo(kTokenPath), 0u);
    EXPECT_FALSE(signedIn());
    EXPECT_EQ(navigator->currentRouteName(), QString::fromLatin1(routes::kSignIn));
}

TEST_F(DesktopSocialSheetTest, AnApprovalAfterCancelIsNeverFetchedNorCommitted) {
    answerCode();
    answerPolls();
    openSheet();
    ASSERT_TRUE(until([&] { return opened.size() == 1; }));
    // Sent straight to the sheet, so the result does not depend on which widget or window has the
    // focus.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(find(names::kDesktopSocialSheet), &escape);
    testing::flush();
    ASSERT_TRUE(until([&] { return sheetClosed->done(); }));
    // Some polls may already have run before the cancel, so the later count is compared with this
    // one and not with zero.
    const auto polls = requestsTo(kTokenPath);
    approve();
    letTimePass();
    EXPECT_EQ(requestsTo(kTokenPath), polls);
    EXPECT_FALSE(signedIn());
    EXPECT_EQ(navigator->currentRouteName(), QString::fromLatin1(routes::kSignIn));
}

TEST_F(DesktopSocialSheetTest, ADenialInTheBrowserClosesTheSheetWithItsMessage) {
    answerCode();
    answerPolls(QStringLiteral("access_denied"));
    openSheet();
    // The cast gives null both when nothing is shown and when the sheet is still up, so the wait
    // spans the change from sheet to message.
    ASSERT_TRUE(until([&] { return qobject_cast<AlertDialog *>(modal()) != nullptr; }));
    EXPECT_TRUE(sheetClosed->done());
    EXPECT_EQ(qobject_cast<AlertDialog *>(modal())->message(), QStringLiteral("Sign-in was cancelled in the browser."));
    EXPECT_FALSE(signedIn());
}

using DeviceSignInSessionTest = SignInFixture;

// The product's route, account and backend: an approval elsewhere signs in and opens the
// dashboard with nothing to go back to.
TEST_F(DeviceSignInSessionTest, AnApprovalSignsInAndLeadsToTheDashboardAlone) {
    answerCode();
    answerPolls();
    rememberProfileSetUp();
    SessionView view(EnvironmentSession::current(), factories(), SessionView::Options{});
    show(&view);
    Navigator *navigator = view.navigator();
    ASSERT_TRUE(until([&] { return navigator->currentRouteName() == QString::fromLatin1(routes::kWelcome); }))
        << navigator->routeNames().join(QLatin1Char(' ')).toStdString();
    navigator->push(QString::fromLatin1(routes::kDeviceSignIn));
    // Once the code is on the screen its request has been answered, so it must be among the
    // recorded requests read next.
    ASSERT_TRUE(until([&] { return textOf(names::kDeviceSignInUserCode) == QStringLiteral("BCDF-GHJK"); }));
    const auto codeRequest = backend.requests();
    const auto request =
        std::find_if(codeRequest.begin(), codeRequest.end(), [](auto &r) { return r.path == kCodePath; });
    ASSERT_NE(request, codeRequest.end());
    // Only the presence of the key is checked; its value is left open.
    EXPECT_NE(request->body.find("\"device_name\""), std::string::npos) << request->body;

    approve();
    ASSERT_TRUE(until([&] { return navigator->currentRouteName() == QString::fromLatin1(routes::kMain); }))
        << navigator->routeNames().join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(navigator->routeNames(), QStringList{QString::fromLatin1(routes::kMain)});
    EXPECT_TRUE(view.scope().authCubit()->state().loggedIn);
    // The view lives on the stack, so it has to leave its parent before it goes out of scope, or
    // the parent would still hold it as a child.
    layout->removeWidget(&view);
    view.setParent(nullptr);
    view.dispose();
}

} // namespace
} // namespace velmor
