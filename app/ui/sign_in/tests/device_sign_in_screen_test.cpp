/*
 * Tests the screen that shows a sign-in code and waits for its approval on another device. The
 * real sign-in model runs against a scripted backend, while the fixture replaces the device name
 * and the final commit, and a test scheduler moves the time. The tests follow a run from the code
 * request through the polls to its end, check which links may become a QR code, and make sure that
 * a closed screen or a stopped run does no more work. Answers must be set before open(), which
 * starts the run.
 */
#include "sign_in_fixture.h"

#include "navigation/navigator.h"
#include "navigation/route_names.h"
#include "ui/common/busy_indicator.h"
#include "ui/object_names.h"
#include "ui/onboarding/onboarding_parts.h"
#include "ui/sign_in/device_sign_in_screen.h"
#include "ui/sign_in/qr_tile.h"

#include <QPushButton>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using namespace sign_in_testing;
using namespace std::chrono_literals;
namespace names = object_names;

class DeviceSignInScreenTest : public SignInFixture {
public:
    DeviceSignInScreen::Sources sources() {
        DeviceSignInScreen::Sources s;
        // Without nameArrives the name is there at once. With it the run is held at this first
        // step until the test completes it, which is how a screen can be closed in between.
        s.deviceName = [this]() -> runtime::Task<std::optional<QString>> {
            if (nameArrives) {
                co_await nameArrives->future();
            }
            co_return QStringLiteral("VelmorVPN on Linux (studio)");
        };
        const auto api = makeApi();
        s.makeSignIn = [this, api](std::optional<QString> name) {
            // Counts the runs started, so a test can tell that none was made at all.
            ++runsMade;
            return std::make_shared<TvCodeSignInCubit>(
                std::move(name),
                [this](DeviceFlowToken, int) -> runtime::Task<void> {
                    // Counted before a refusal is thrown, so this tells how often the last step
                    // was reached, not how often it succeeded.
                    ++commits;
                    if (refusal) {
                        throw DeviceFlowSignInException(*refusal);
                    }
                    co_return;
                },
                [] { return 0; }, DeviceFlowAuthService(api, QStringLiteral("d")));
        };
        return s;
    }

    DeviceSignInScreen *open() {
        screen = show(new DeviceSignInScreen(sources()));
        return screen;
    }
    QString status() const { return textOf(names::kDeviceSignInStatus); }
    bool waitForStatus(const QString &text) {
        return until([&] { return status() == text; });
    }

    DeviceSignInScreen *screen = nullptr;
    // Has to be filled before open() to have an effect, since the screen asks for the name when it
    // starts.
    std::optional<runtime::Completer<void>> nameArrives;
    // When set, the commit step throws this code, which plays an account that turns down an
    // approved sign-in.
    std::optional<MessageCode> refusal;
    int runsMade = 0;
    int commits = 0;
};

TEST_F(DeviceSignInScreenTest, ShowsTheCodeAndItsQrCodeAndCountsTheMinutesUntilItExpires) {
    answerCode(QStringLiteral("BCDF-GHJK"), 600, 5);
    answerPolls();
    open();
    // Read before anything is waited for, so this is the line shown while the code request is
    // still open.
    EXPECT_EQ(status(), QStringLiteral("Getting a sign-in code…"));
    EXPECT_EQ(textOf(names::kDeviceSignInTitle), QStringLiteral("Approve this computer"));
    EXPECT_TRUE(find<QrTile>(names::kDeviceSignInQr)->modules().empty()) << "a QR code before the code came";

    // The 600 seconds of the answer are the 10 minutes in the line.
    ASSERT_TRUE(waitForStatus(QStringLiteral("Waiting for approval… The code ends in 10 minutes.")))
        << status().toStdString();
    auto *code = find<QLabel>(names::kDeviceSignInUserCode);
    EXPECT_EQ(code->text(), QStringLiteral("BCDF-GHJK"));
    EXPECT_EQ(code->accessibleName(), QStringLiteral("Sign-in code B C D F - G H J K"));
    auto *qr = find<QrTile>(names::kDeviceSignInQr);
    EXPECT_EQ(qr->data(), pageFor(QStringLiteral("BCDF-GHJK")));
    EXPECT_EQ(qr->accessibleName(), QStringLiteral("QR code that opens the sign-in approval page"));
    EXPECT_TRUE(shown(names::kDeviceSignInStatusSpinner));
    EXPECT_FALSE(shown(names::kDeviceSignInNewCode));

    // 61 s left still reads two minutes; 60 s one.
    scheduler.advance(539s);
    testing::flush(kRealIo);
    EXPECT_EQ(status(), QStringLiteral("Waiting for approval… The code ends in 2 minutes."));
    // 600 - 540 leaves exactly 60 seconds. The minutes are rounded up, so 61 seconds gave 2 and
    // this one second makes it 1.
    scheduler.advance(1s);
    testing::flush(kRealIo);
    EXPECT_EQ(status(), QStringLiteral("Waiting for approval… The code ends in 1 minute."));

    // The next poll after the end publishes the expiry: no code, no spinner, a new code offered.
    ASSERT_TRUE(waitForStatus(QStringLiteral("This code has expired."))) << status().toStdString();
    // An expired code must vanish from both the label and the QR tile, so nobody types or scans
    // one that can no longer work.
    EXPECT_TRUE(code->text().isEmpty());
    EXPECT_TRUE(qr->modules().empty());
    EXPECT_FALSE(shown(names::kDeviceSignInStatusSpinner));
    auto *newCode = find<QPushButton>(names::kDeviceSignInNewCode);
    ASSERT_TRUE(shown(names::kDeviceSignInNewCode));
    // The focus is looked at after another turn of the event loop, since it may be given later
    // than the button appears.
    testing::flush();
    EXPECT_TRUE(newCode->hasFocus()) << "the new-code button did not take the focus";

    // A new run, a new code, its own countdown.
    answerCode(QStringLiteral("LMNP-QRST"), 120, 5);
    newCode->click();
    ASSERT_TRUE(waitForStatus(QStringLiteral("Waiting for approval… The code ends in 2 minutes.")))
        << status().toStdString();
    // The label found at the start is read again: a new run fills the same widgets and does not
    // rebuild the page. The new code's 120 seconds give the 2 minutes above.
    EXPECT_EQ(code->text(), QStringLiteral("LMNP-QRST"));
    // Two runs, one code request for each.
    EXPECT_EQ(requestsTo(kCodePath), 2u);
}

TEST_F(DeviceSignInScreenTest, TheQrCodeCarriesOnlyOurPageForTheCode) {
    // The host comes from the environment in use, so the links below match whatever host the
    // screen compares with.
    const QString host = DesktopSocialAuth::environmentHost();
    const QString good = QStringLiteral("https://%1/activate?user_code=BCDF-GHJK").arg(host);
    // The refused links depart from the good one in a single part, such as scheme, host, port,
    // user-info or fragment, or carry a wrong, absent or doubled code. The last link is written
    // differently but means the same: 443 is the default port of https, host names ignore case,
    // and bcdfghjk is BCDF-GHJK without its dash and capitals.
    const std::vector<std::pair<const char *, QString>> cases = {
        {"another host", QStringLiteral("https://evil.example/activate?user_code=BCDF-GHJK")},
        {"plain http", QStringLiteral("http://%1/activate?user_code=BCDF-GHJK").arg(host)},
        {"another port", QStringLiteral("https://%1:8443/activate?user_code=BCDF-GHJK").arg(host)},
        {"user-info", QStringLiteral("https://me@%1/activate?user_code=BCDF-GHJK").arg(host)},
        {"a fragment", good + QStringLiteral("#x")},
        {"another code", QStringLiteral("https://%1/activate?user_code=LMNP-QRST").arg(host)},
        {"no code", QStringLiteral("https://%1/activate").arg(host)},
        {"the code twice", good + QStringLiteral("&user_code=BCDF-GHJK")},
        {"ours", QStringLiteral("https://%1:443/activate?user_code=bcdfghjk").arg(host.toUpper())},
    };
    for (const auto &[what, page] : cases) {
        SCOPED_TRACE(what);
        // Compared as a string_view, because == on two char pointers would compare addresses and
        // not the letters.
        const bool ours = std::string_view(what) == "ours";
        backend.on(kCodePath, [page = page](const RecordedRequest &) {
            return jsonAnswer(200, {{"device_code", "device-1"},
                                    {"user_code", "BCDF-GHJK"},
                                    {"verification_uri", "https://velmorvpn.example/activate"},
                                    {"verification_uri_complete", page},
                                    {"expires_in", 600},
                                    {"interval", 5}});
        });
        answerPolls();
        open();
        ASSERT_TRUE(waitForStatus(QStringLiteral("Waiting for approval… The code ends in 10 minutes.")))
            << status().toStdString();
        // A refused link costs the user just the QR code. The code itself is still shown and can
        // be typed in.
        EXPECT_EQ(find<QLabel>(names::kDeviceSignInUserCode)->text(), QStringLiteral("BCDF-GHJK")) << "the code stays";
        auto *qr = find<QrTile>(names::kDeviceSignInQr);
        // An accepted link goes into the tile as the backend wrote it, with its capitals and its
        // port, and is not rebuilt from its parts.
        EXPECT_EQ(qr->data(), ours ? std::optional<QString>(page) : std::nullopt);
        EXPECT_EQ(qr->modules().empty(), !ours);
        EXPECT_EQ(shown(names::kDeviceSignInQr), ours);
        delete screen;
    }
}

TEST_F(DeviceSignInScreenTest, EachEndOfARunShowsItsLineInRedOrNotAndOffersANewCode) {
    struct Case {
        const char *what;
        // Receives the fixture, so a row can set the backend's answers, approve the code or choose
        // a refusal before the screen opens.
        std::function<void(DeviceSignInScreenTest &)> script;
        QString line;
        bool red;
    };
    // The rows end a run at its different stages: at the code request with a 503, during the polls
    // with an error word, and after the approval when the commit is refused. An error word the
    // client does not know, such as bogus, reads as the service being unavailable. Expiry is an
    // ordinary end, so it is the one row that is not red.
    const std::vector<Case> cases{
        {"denied",
         [](auto &t) {
             t.answerCode();
             t.answerPolls(QStringLiteral("access_denied"));
         },
         QStringLiteral("Sign-in was denied on your other device."), true},
        {"expired",
         [](auto &t) {
             t.answerCode();
             t.answerPolls(QStringLiteral("expired_token"));
         },
         QStringLiteral("This code has expired."), false},
        {"code refused by the service",
         [](auto &t) {
             t.answerCode();
             t.answerPolls(QStringLiteral("bogus"));
         },
         QStringLiteral("Sign-in with a code is unavailable right now."), true},
        {"no code", [](auto &t) { t.backend.respond(kCodePath, 503, "{}"); },
         QStringLiteral("Couldn't get a sign-in code. Check your connection."), true},
        {"busy",
         [](auto &t) {
             t.answerCode();
             t.answerPolls();
             t.approve();
             t.refusal = MessageCode::tvSignInBusy;
         },
         QStringLiteral("Another sign-in is in progress. Get a new code once it finishes."), true},
        {"changed",
         [](auto &t) {
             t.answerCode();
             t.answerPolls();
             t.approve();
             t.refusal = MessageCode::tvSignInChanged;
         },
         QStringLiteral("Sign-in changed on this device. Get a new code to try again."), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both values belong to the fixture and outlast a row. They are reset before the script
        // runs, because the script may set them again.
        approved = false;
        refusal.reset();
        c.script(*this);
        open();
        ASSERT_TRUE(waitForStatus(c.line)) << status().toStdString();
        auto *line = find<QLabel>(names::kDeviceSignInStatus);
        // Comparing the result with c.red checks both directions: failures must have the error
        // colour and the expiry must not.
        EXPECT_EQ(line->palette().color(QPalette::WindowText) == kit::colors().error, c.red);
        EXPECT_FALSE(shown(names::kDeviceSignInStatusSpinner));
        EXPECT_TRUE(shown(names::kDeviceSignInNewCode));
        delete screen;
        // Lets the work of the closed screen run out before the next row changes the backend's
        // answers.
        testing::flush(kRealIo);
    }
}

TEST_F(DeviceSignInScreenTest, AScreenClosedBeforeTheDeviceNameArrivesNeverAsksForACode) {
    answerCode();
    answerPolls();
    // From here on the screen waits for its name, so it can be deleted before it has a run.
    nameArrives.emplace();
    open();
    delete screen;
    nameArrives->complete();
    testing::flush(kRealIo);
    // The name has come too late by now. The additional ten seconds would bring to light a run
    // that was started all the same.
    scheduler.advance(10s);
    testing::flush(kRealIo);
    // The backend's count alone would miss a run that was made but had not sent its request, so
    // both are checked.
    EXPECT_EQ(runsMade, 0);
    EXPECT_EQ(requestsTo(kCodePath), 0u);
}

TEST_F(DeviceSignInScreenTest, BackAndUseEmailShowOnlyOverAnotherRouteAndUseEmailStopsTheRun) {
    answerCode();
    answerPolls();
    std::optional<DeviceSignInExit> exit;
    // Builds the real screen for the device route and a plain label for the others, so the history
    // can be tested without their screens. The pointer in screen moves to the new page whenever
    // the device route is pushed.
    Navigator navigator([&](const RouteSettings &route) -> QWidget * {
        if (route.name == QString::fromLatin1(routes::kDeviceSignIn)) {
            screen = new DeviceSignInScreen(sources());
            QObject::connect(screen, &DeviceSignInScreen::exited, [&](DeviceSignInExit e) { exit = e; });
            return screen;
        }
        return new QLabel(route.name);
    });
    show(&navigator);
    navigator.push(QString::fromLatin1(routes::kDeviceSignIn));
    testing::flush();
    EXPECT_FALSE(shown(names::kDeviceSignInBack)) << "the first route has nothing to go back to";
    EXPECT_FALSE(shown(names::kDeviceSignInUseEmail));

    // Drops the first device page and puts the sign-in route beneath a new one, so that this time
    // there is something to go back to.
    navigator.replaceAll(QString::fromLatin1(routes::kSignIn));
    navigator.push(QString::fromLatin1(routes::kDeviceSignIn));
    testing::flush();
    // The run must be waiting for approval before the click; otherwise the test would not show
    // that a live run is stopped.
    ASSERT_TRUE(
        until([&] { return screen->signIn() && screen->signIn()->state().status == TvCodeSignInStatus::waiting; }));
    EXPECT_TRUE(shown(names::kDeviceSignInBack));
    auto *useEmail = find<QPushButton>(names::kDeviceSignInUseEmail);
    ASSERT_TRUE(shown(names::kDeviceSignInUseEmail));
    EXPECT_EQ(useEmail->accessibleName(), QStringLiteral("Use email instead"));
    // Keeps hold of the run, so its state can still be read after its page has left the history.
    const auto run = screen->signIn();
    useEmail->click();
    testing::flush();
    EXPECT_EQ(exit, DeviceSignInExit::useEmail);
    // The device page removes itself before the email step could open. Here nobody handles the
    // exit, so the sign-in route is left alone in the history.
    EXPECT_EQ(navigator.routeNames(), QStringList{QString::fromLatin1(routes::kSignIn)});
    // The stopped run polls no more, even once approved.
    approve();
    // Counted after the approval and before the time moves, so a single further poll shows up as a
    // difference.
    const auto polls = requestsTo(kTokenPath);
    scheduler.advance(30s);
    testing::flush(kRealIo);
    EXPECT_EQ(requestsTo(kTokenPath), polls);
    EXPECT_EQ(commits, 0);
    // A stopped run publishes nothing more, so its state stays as it was at the click.
    EXPECT_EQ(run->state().status, TvCodeSignInStatus::waiting);
    // The navigator lives on the stack, while Qt deletes the children of a widget together with
    // it. It is taken out of the layout and its parent, so it is destroyed once, at the end of
    // this test.
    layout->removeWidget(&navigator);
    navigator.setParent(nullptr);
}

} // namespace
} // namespace velmor
