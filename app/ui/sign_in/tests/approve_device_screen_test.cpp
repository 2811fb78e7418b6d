/*
 * Tests the screen on which a signed-in user approves or denies another device's code. The tests
 * type into the real field and press the real buttons, while a scripted backend answers the
 * approval path; they then check the texts shown and the requests recorded. They cover the
 * formatting of the code, the line for each refusal, the display of the device's name, the denial,
 * and a screen closed during a request. The fixture's open() comes first, since type() and error()
 * look for widgets of the shown screen.
 */
#include "sign_in_fixture.h"

#include "ui/object_names.h"
#include "ui/sign_in/approve_device_screen.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using namespace sign_in_testing;
namespace names = object_names;

// The signed-in account's projected state.
class SignedInAccount final : public runtime::StateHolder<AuthUiState> {
public:
    // The address is the one that the first test expects in the account line.
    SignedInAccount() : StateHolder(AuthUiState{.email = QStringLiteral("ada@example.com"), .isLoggedIn = true}) {}
};

class ApproveDeviceScreenTest : public SignInFixture {
public:
    ApproveTvScreen *open() {
        ApproveTvScreen::Sources s;
        const auto api = makeApi();
        // The lambda keeps its own copy of api, so the screen can make its model after open() has
        // returned.
        s.makeModel = [api] { return std::make_shared<DeviceApprovalModel>(api); };
        s.account = std::make_shared<SignedInAccount>();
        screen = show(new ApproveTvScreen(s));
        return screen;
    }
    void type(const QString &text) {
        auto *field = find<QLineEdit>(names::kApproveTvCodeField);
        // The text is sent as key presses, so it goes through the field's input handling as a
        // user's typing does.
        field->setFocus();
        QTest::keyClicks(field, text);
    }
    // An error label that is not shown counts as no error, so a text left in a hidden label cannot
    // satisfy a test.
    QString error() const { return shown(names::kApproveTvError) ? textOf(names::kApproveTvError) : QString(); }

    ApproveTvScreen *screen = nullptr;
};

TEST_F(ApproveDeviceScreenTest, TheTypedCodeIsFormattedAndAnApprovalShowsTheNamedDevice) {
    backend.on(kApprovalPath, [](const RecordedRequest &) {
        // The name has two spaces on either side. The expected sentence has none of them and wraps
        // the name in U+2068 and U+2069, which keep its text direction apart from the sentence
        // around it.
        return jsonAnswer(200, {{"device_name", "  Living room TV  "}});
    });
    open();
    // Eight lowercase letters with a space go in; the field must show capitals with a dash after
    // the fourth, and the same form is what the request carries.
    type(QStringLiteral("bcdf ghjk"));
    EXPECT_EQ(find<QLineEdit>(names::kApproveTvCodeField)->text(), QStringLiteral("BCDF-GHJK"));
    EXPECT_EQ(textOf(names::kApproveTvAccount), QStringLiteral("Signing in with ada@example.com"));
    find<QPushButton>(names::kApproveTvApprove)->click();
    ASSERT_TRUE(until([&] { return shown(names::kApproveTvApproved); }));
    EXPECT_EQ(textOf(names::kApproveTvOutcomeTitle), QStringLiteral("Device approved"));
    EXPECT_EQ(textOf(names::kApproveTvOutcomeBody),
              QStringLiteral("\u2068Living room TV\u2069 signs in within a few seconds."));
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    const QJsonObject sent = QJsonDocument::fromJson(QByteArray::fromStdString(requests[0].body)).object();
    // The whole object is compared, so an additional field in the request fails the test as well.
    EXPECT_EQ(sent, (QJsonObject{{"user_code", "BCDF-GHJK"}, {"action", "approve"}}));
}

TEST_F(ApproveDeviceScreenTest, RefusalsAndFailuresStayOnTheFormWithTheirLine) {
    // One row gives the typed code, the answer of the backend and the line the form must show.
    struct Case {
        const char *what;
        QString typed;
        int status;
        QJsonObject body;
        QString line;
    };
    // The rows show which part of an answer decides. The error authorization_pending means a wrong
    // code with status 400 but too many tries with 429, so there the status wins; among the 400s
    // the error word tells expired from denied. A retry_after of 90 seconds is one and a half
    // minutes and must read as 2, rounded up.
    const std::vector<Case> cases{
        {"seven letters",
         QStringLiteral("BCDFGHJ"),
         200,
         {},
         QStringLiteral("Enter the 8-letter code shown on the device.")},
        {"unknown code",
         QStringLiteral("BCDFGHJK"),
         404,
         {},
         QStringLiteral("This code has expired or was already used. Get a new code on the device.")},
        {"expired",
         QStringLiteral("BCDFGHJK"),
         400,
         {{"error", "expired_token"}},
         QStringLiteral("This code has expired or was already used. Get a new code on the device.")},
        {"wrong code",
         QStringLiteral("BCDFGHJK"),
         400,
         {{"error", "authorization_pending"}},
         QStringLiteral("That code was not accepted. Check it against the device.")},
        {"too many",
         QStringLiteral("BCDFGHJK"),
         429,
         {{"error", "authorization_pending"}},
         QStringLiteral("Too many codes were tried. Try again later.")},
        {"too many with the wait",
         QStringLiteral("BCDFGHJK"),
         429,
         {{"type", "about:blank"}, {"error", "slow_down"}, {"retry_after", 90}},
         QStringLiteral("Too many codes were tried. Try again in 2 minutes.")},
        {"already denied",
         QStringLiteral("BCDFGHJK"),
         400,
         {{"error", "access_denied"}},
         QStringLiteral("This sign-in was already denied.")},
        {"session ended",
         QStringLiteral("BCDFGHJK"),
         401,
         {},
         QStringLiteral("Your session ended. Sign in again, then approve the device.")},
        {"server",
         QStringLiteral("BCDFGHJK"),
         503,
         {},
         QStringLiteral("Couldn't reach VelmorVPN. Check your connection.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        backend.respond(kApprovalPath, c.status, QJsonDocument(c.body).toJson().toStdString());
        const auto before = requestsTo(kApprovalPath);
        open();
        type(c.typed);
        // Submits with the Return key, where the other tests click a button.
        QTest::keyClick(find<QLineEdit>(names::kApproveTvCodeField), Qt::Key_Return);
        ASSERT_TRUE(until([&] { return error() == c.line; })) << error().toStdString();
        // Status 200 stands only in the row with seven letters, which the screen must turn down by
        // itself, so no request is expected there and one in the others. The difference is taken
        // because the count runs on through the loop.
        EXPECT_EQ(requestsTo(kApprovalPath) - before, c.status == 200 ? 0u : 1u);
        EXPECT_FALSE(shown(names::kApproveTvApproved));
        EXPECT_TRUE(find<QPushButton>(names::kApproveTvApprove)->isEnabled()) << "the form stayed disabled";
        // Closes this row's screen, so the next one starts with a fresh form.
        delete screen;
    }
}

TEST_F(ApproveDeviceScreenTest, TheOtherDevicesNameIsShownIsolatedWithoutFormatCharacters) {
    // The expected texts spell out the rule: format characters such as the override U+202E, the
    // isolate U+2067 and the joiner U+200D are taken out, and then one pair of isolates goes
    // around what is left. The last name consists of nothing but such characters, so no name
    // remains and the sentence speaks of "The device" without isolates.
    const std::vector<std::pair<QString, QString>> cases{
        // An override would show "TV exe.png" as "TV gnp.exe".
        {QStringLiteral("TV \u202Egnp.exe"), QStringLiteral("\u2068TV gnp.exe\u2069 signs in within a few seconds.")},
        // Right-to-left text keeps its own order and leaves the sentence's alone.
        {QStringLiteral("\u062C\u0647\u0627\u0632 1"),
         QStringLiteral("\u2068\u062C\u0647\u0627\u0632 1\u2069 signs in within a few seconds.")},
        {QStringLiteral("\u2067TV\u2069\u200D"), QStringLiteral("\u2068TV\u2069 signs in within a few seconds.")},
        {QStringLiteral("TV\U000E0001 2"), QStringLiteral("\u2068TV 2\u2069 signs in within a few seconds.")},
        {QStringLiteral("\u200B\u2066"), QStringLiteral("The device signs in within a few seconds.")},
    };
    for (const auto &[name, body] : cases) {
        SCOPED_TRACE(name.toStdString());
        // The handler gets its own copy of the name, because it runs later, when the request
        // arrives.
        backend.on(kApprovalPath, [name = name](const RecordedRequest &) {
            return jsonAnswer(200, {{"device_name", name}});
        });
        open();
        type(QStringLiteral("BCDF-GHJK"));
        find<QPushButton>(names::kApproveTvApprove)->click();
        ASSERT_TRUE(until([&] { return shown(names::kApproveTvApproved); }));
        EXPECT_EQ(textOf(names::kApproveTvOutcomeBody), body);
        delete screen;
    }
}

TEST_F(ApproveDeviceScreenTest, ADenialTheBackendAcceptsShowsTheDeniedOutcome) {
    // A denial needs no device name, so an empty object is enough as the answer.
    backend.respond(kApprovalPath, 200, "{}");
    open();
    type(QStringLiteral("BCDF-GHJK"));
    find<QPushButton>(names::kApproveTvDeny)->click();
    ASSERT_TRUE(until([&] { return shown(names::kApproveTvDenied); }));
    EXPECT_EQ(textOf(names::kApproveTvOutcomeTitle), QStringLiteral("Sign-in denied"));
    EXPECT_EQ(textOf(names::kApproveTvOutcomeBody), QStringLiteral("The device was not signed in to your account."));
    const QJsonObject sent =
        QJsonDocument::fromJson(QByteArray::fromStdString(backend.requests().back().body)).object();
    // Both buttons post to the same path, so the action in the body is what tells a denial from an
    // approval.
    EXPECT_EQ(sent.value(QStringLiteral("action")).toString(), QStringLiteral("deny"));
}

TEST_F(ApproveDeviceScreenTest, ClosingWhileTheRequestRunsLeavesNothingBehind) {
    backend.on(kApprovalPath, [](const RecordedRequest &) {
        LoopbackResponse slow = jsonAnswer(200, {{"device_name", "TV"}});
        // Holds the answer back for 300 ms, so the screen is deleted while the request is still
        // under way.
        slow.delay = std::chrono::milliseconds(300);
        return slow;
    });
    open();
    type(QStringLiteral("BCDFGHJK"));
    find<QPushButton>(names::kApproveTvApprove)->click();
    testing::flush();
    EXPECT_FALSE(find<QPushButton>(names::kApproveTvDeny)->isEnabled()) << "a second decision could be sent";
    delete screen;
    // Makes sure that the request really reached the backend; otherwise the test would pass
    // without a late answer to deal with.
    ASSERT_TRUE(until([&] { return requestsTo(kApprovalPath) == 1u; }));
    // The condition is never true, so the wait ends by its time limits. The upper one, 600 ms, is
    // twice the delay of the answer.
    testing::driveUntil([] { return false; },
                        {.realQuiet = std::chrono::milliseconds(50), .realLimit = std::chrono::milliseconds(600)});
    // An answer that finds its screen gone must not surface as a reported error.
    EXPECT_TRUE(reporter.reports.empty());
}

} // namespace
} // namespace velmor
