// The first-run questions over a session's screen: when each is asked, what each answer stores,
// and that neither opens over another route, a modal, or a screen that went away.

#include "ui/prompts/first_run_prompts.h"

#include "navigation/navigator.h"
#include "navigation/overlay_host.h"
#include "services/analytics/analytics.h"
#include "support/fake_http_adapter.h"
#include "support/shell_fixture.h"
#include "support/tray_fakes.h"
#include "testing/console_capture.h"

#include <QVBoxLayout>

namespace velmor {
namespace {

using runtime::Task;
using testing::flush;
using testing::runToEnd;

// Runs the prompts against a real navigator and overlay host, with scripted dialogs and a
// preference store held in memory. The constants are the keys the tests read and seed in
// prefs.values. Each test sets the answers and the tray state, calls makeScreen(), drives a prompt
// task to its end, then compares dialogs->shown with what was stored. The dialogs and the
// preferences outlive a screen, so a test that loops over cases resets them and calls
// closeScreen() before the next makeScreen().
const QString kKeep = QStringLiteral("keep_in_tray");
const QString kAnswered = QStringLiteral("keep_in_tray_prompt_answered");
const QString kOff = QStringLiteral("usage_statistics_off");
const QString kSeen = QStringLiteral("usage_statistics_notice_seen");

// The settings of a desktop whose tray the test decides.
class TrayProbedSettings : public SettingsCubit {
public:
    // Probe and watch come from the same fake, so a later presence.set() reaches a cubit that is
    // already running.
    explicit TrayProbedSettings(const testing::FakeTrayPresence &tray) : SettingsCubit(tray.probe(), tray.watch()) {}
};

// The dialogs as a user answers them; what the screen looked like when each opened is noted.
class ScriptedDialogs final : public FirstRunPromptDialogs {
public:
    // The order matters: the question is noted first, then the hook runs while it counts as open,
    // and only then is the answer returned. A test can therefore change the navigation in the
    // middle of a question.
    Task<std::optional<bool>> showKeepInTray(QWidget *context) override {
        shown << QStringLiteral("keepInTray");
        if (whileKeepInTrayOpen) {
            whileKeepInTrayOpen(context);
        }
        co_return keepInTray;
    }
    Task<std::optional<bool>> showUsageStatisticsNotice(QWidget *) override {
        shown << QStringLiteral("usageNotice");
        co_return usageNotice;
    }
    // True keeps the program in the tray, false is "not now", and no value means the dialog was
    // closed without a choice.
    std::optional<bool> keepInTray;
    // The sense is turned round here: true means "turn off" and false means "OK". No value is
    // again a dialog closed without a choice.
    std::optional<bool> usageNotice;
    std::function<void(QWidget *)> whileKeepInTrayOpen;
    QStringList shown;
};

class FirstRunPromptsTest : public shell_testing::ShellTest {
public:
    // Leaves the usage notice due from the start. Tests that clear the preferences get the same
    // effect, because a missing key also reads as false.
    FirstRunPromptsTest() { prefs.values[kSeen] = false; }
    // The widgets go first, then their deferred deletes and pending work, and the session is
    // disposed last, so no page outlives the objects it was built on. After closeScreen() root is
    // null and the delete does nothing, but scope is still set and dispose() is called on it
    // again.
    ~FirstRunPromptsTest() override {
        delete root;
        deleteLaterNow();
        flush();
        if (scope) {
            scope->dispose();
        }
    }

    // The session's main screen, on top of its navigator, with an overlay host over the window.
    void makeScreen(bool traySettings = true) {
        auto made = factories();
        // Set before the cubit is made, since the factory below reads `presence` when it runs.
        // This is the tray as the session's settings see it, apart from trayNow, which the prompts
        // ask about separately.
        presence = testing::FakeTrayPresence(traySettings);
        made.settingsCubit = [this] { return std::make_shared<TrayProbedSettings>(presence); };
        scope = std::make_unique<SessionScope>(EnvironmentSession::current(), std::move(made));
        root = new QWidget();
        scope->attachTo(root);
        // Every route gets an empty page named after it, so pushing "/sign-in" or "/welcome" needs
        // no real screen.
        navigator = new Navigator([](const RouteSettings &route) {
            auto *page = new QWidget();
            page->setObjectName(route.name);
            return page;
        });
        auto *layout = new QVBoxLayout(root);
        layout->addWidget(navigator);
        overlays = new OverlayHost(root);
        navigator->push(QStringLiteral("/main"));
        // Held in a QPointer, which turns null by itself once the navigator's page is deleted; the
        // tests pass it on in that state to stand for a screen that went away.
        screen = navigator->currentPage();
        root->resize(800, 600);
        root->show();
        flush();
        analytics = std::make_unique<Analytics>(Analytics::Dependencies{
            .endpoint = QStringLiteral("https://analytics.test/a/app/e"),
            .resolveChannel =
                [] {
                    return std::optional(AnalyticsChannelSettings{QStringLiteral("site"), QStringLiteral("app.test")});
                },
            .isProduction = [this] { return production; },
            .isOffline = [] { return false; },
            .readDevice =
                [] {
                    return AnalyticsDevice{QStringLiteral("agent"), QStringLiteral("1.0.0"), QStringLiteral("linux"),
                                           std::nullopt, std::nullopt};
                },
            .lifecycle = std::make_shared<wire_guard_testing::FakeLifecycle>(),
            .window = std::make_shared<testing::FakeWindowAdapter>(),
            .http = http,
        });
        // trayAvailable reads trayNow at each call, so a test can change it after the screen is
        // made. The analytics object is lent as a plain pointer and has to outlive the prompts.
        prompts = std::make_unique<FirstRunPrompts>(
            dialogs,
            FirstRunPrompts::Services{.trayAvailable = [this] { return trayNow; }, .analytics = analytics.get()});
    }

    // Ends the screen and its session before the next case makes new ones.
    void closeScreen() {
        // Deletes the navigator, the overlay host and the pages with it, as they are all children
        // of root. Clearing the pointer keeps the destructor from deleting the same widget twice.
        delete root;
        root = nullptr;
        scope->dispose();
    }

    testing::FakeTrayPresence presence;
    std::unique_ptr<SessionScope> scope;
    QWidget *root = nullptr;
    Navigator *navigator = nullptr;
    OverlayHost *overlays = nullptr;
    QPointer<QWidget> screen;
    // Read through a lambda that captures the fixture, so the value counts at the moment analytics
    // asks, not when it was built.
    bool production = true;
    bool trayNow = true;
    // Answers each request with an empty success, so nothing leaves the process.
    std::shared_ptr<testing::FakeHttpAdapter> http = std::make_shared<testing::FakeHttpAdapter>(
        [](const RequestOptions &request) { return testing::FakeHttpAdapter::answer(request, 204); });
    std::unique_ptr<Analytics> analytics;
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    // Declared after analytics and therefore destroyed before it, which keeps the borrowed pointer
    // valid for as long as the prompts exist.
    std::unique_ptr<FirstRunPrompts> prompts;
};

TEST_F(FirstRunPromptsTest, EveryKeepInTrayAnswerIsStoredAndTheQuestionIsNotAskedAgain) {
    struct Case {
        const char *name;
        std::optional<bool> answer;
        bool kept;
    };
    for (const Case &c : {Case{"keep in the tray", true, true}, Case{"not now", false, false},
                          Case{"closed without a choice", std::nullopt, false}}) {
        SCOPED_TRACE(c.name);
        // Both keys have to go: an answered flag left over from the previous case would suppress
        // the question, and so would a stored true under kKeep.
        prefs.values.remove(kKeep);
        prefs.values.remove(kAnswered);
        dialogs->shown.clear();
        dialogs->keepInTray = c.answer;
        makeScreen();
        runToEnd(prompts->maybeShowKeepInTray(screen));
        EXPECT_EQ(dialogs->shown, QStringList{"keepInTray"});
        // Closing the dialog counts as a refusal: for an answer without a value, kKeep reads false
        // while kAnswered is still true.
        EXPECT_EQ(prefs.values.value(kKeep).toBool(), c.kept);
        EXPECT_EQ(prefs.values.value(kAnswered).toBool(), true);
        EXPECT_EQ(scope->settingsCubit()->state().keepInTray, c.kept);

        // The script would answer again if asked, so a second dialog would show up as a size of 2.
        runToEnd(prompts->maybeShowKeepInTray(screen));
        EXPECT_EQ(dialogs->shown.size(), 1) << "asked again after an answer";
        closeScreen();
    }
}

TEST_F(FirstRunPromptsTest, KeepInTrayIsNotOfferedWithoutATrayOrWhenAlreadyChosen) {
    struct Case {
        const char *name;
        bool traySettings;
        bool trayNow;
        std::optional<bool> keep;
    };
    // Each case breaks one condition and leaves the others met. The first has a tray now but none
    // in the session's settings, the second has the reverse, and the third has both but kKeep is
    // already true.
    const Case cases[] = {
        {"no tray when the session started", false, true, std::nullopt},
        {"the tray went away since", true, false, std::nullopt},
        {"already kept in the tray", true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        prefs.values.clear();
        if (c.keep) {
            prefs.values[kKeep] = *c.keep;
        }
        dialogs->shown.clear();
        trayNow = c.trayNow;
        makeScreen(c.traySettings);
        runToEnd(prompts->maybeShowKeepInTray(screen));
        EXPECT_TRUE(dialogs->shown.isEmpty());
        // An answered flag written here would silence the question for good, even on a later start
        // that has a tray.
        EXPECT_FALSE(prefs.values.contains(kAnswered)) << "nothing is stored when nothing was asked";
        closeScreen();
    }
}

TEST_F(FirstRunPromptsTest, NeitherPromptOpensOverAnotherRouteAModalOrAScreenThatWent) {
    struct Case {
        const char *name;
        std::function<void(FirstRunPromptsTest &)> cover;
    };
    // The first two cases leave the screen alive but covered. The third removes it, so `screen` is
    // null by the time offer() receives it.
    const Case cases[] = {
        {"another route on top", [](FirstRunPromptsTest &t) { t.navigator->push(QStringLiteral("/sign-in")); }},
        {"a modal dialog open", [](FirstRunPromptsTest &t) { (void)t.overlays->open(new QWidget()); }},
        {"the screen went away", [](FirstRunPromptsTest &t) { t.navigator->replace(QStringLiteral("/welcome")); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        prefs.values.clear();
        dialogs->shown.clear();
        makeScreen();
        c.cover(*this);
        flush();
        // A replaced page may only be queued for deletion. Running the deferred deletes here makes
        // the QPointer null before the prompts look at it.
        deleteLaterNow();
        runToEnd(prompts->offer(screen));
        EXPECT_TRUE(dialogs->shown.isEmpty());
        EXPECT_FALSE(prefs.values.contains(kAnswered));
        EXPECT_FALSE(prefs.values.value(kSeen).toBool()) << "skipped prompts are asked at a later start";
        closeScreen();
    }
}

TEST_F(FirstRunPromptsTest, TheUsageNoticeRecordsItsAnswerAndIsSeenWhateverTheAnswer) {
    struct Case {
        const char *name;
        std::optional<bool> answer;
        bool switchedOff;
    };
    for (const Case &c : {Case{"turn off", true, true}, Case{"OK", false, false},
                          Case{"closed without a choice", std::nullopt, false}}) {
        SCOPED_TRACE(c.name);
        prefs.values.clear();
        dialogs->shown.clear();
        dialogs->usageNotice = c.answer;
        makeScreen();
        // The result tells whether the notice was opened, not what was answered: it is true for
        // all three answers and false on the second call, when kSeen is already set.
        EXPECT_TRUE(runToEnd(prompts->maybeShowUsageStatisticsNotice(screen)));
        EXPECT_EQ(dialogs->shown, QStringList{"usageNotice"});
        EXPECT_EQ(prefs.values.value(kOff).toBool(), c.switchedOff);
        EXPECT_TRUE(prefs.values.value(kSeen).toBool());
        // choice() is the opposite of kOff: "turn off" stores true there and leaves choice()
        // false, while the other two endings leave it true.
        EXPECT_EQ(analytics->choice(), !c.switchedOff);
        EXPECT_FALSE(runToEnd(prompts->maybeShowUsageStatisticsNotice(screen))) << "shown again once seen";
        closeScreen();
    }

    // Outside production the notice never opens.
    prefs.values.clear();
    dialogs->shown.clear();
    production = false;
    makeScreen();
    EXPECT_FALSE(runToEnd(prompts->maybeShowUsageStatisticsNotice(screen)));
    EXPECT_TRUE(dialogs->shown.isEmpty());
    // Nothing is marked as seen either, so the notice remains due for a production build using the
    // same preferences.
    EXPECT_FALSE(prefs.values.contains(kSeen));
}

TEST_F(FirstRunPromptsTest, TheNoticeFollowsTheTrayQuestionEvenWhenItsAnswerCannotBeStored) {
    // Makes the write of this one key fail while the others still succeed, so kSeen can be stored
    // later in the same run.
    prefs.refusedKeys.insert(kKeep);
    dialogs->keepInTray = true;
    dialogs->usageNotice = false;
    makeScreen();
    testing::ConsoleCapture console;
    runToEnd(prompts->offer(screen));
    EXPECT_EQ(dialogs->shown, (QStringList{"keepInTray", "usageNotice"}));
    // The failure is logged once and does not escape from offer(), which is why the notice still
    // follows.
    EXPECT_EQ(console.lines().filter(QStringLiteral("could not store the keep-in-tray answer")).size(), 1);
    EXPECT_TRUE(prefs.values.value(kSeen).toBool());
}

TEST_F(FirstRunPromptsTest, TheNoticeIsNotAskedWhenTheScreenWentDuringTheTrayQuestion) {
    dialogs->keepInTray = false;
    // Replaces the page while the tray question is open, so offer() starts with a valid screen and
    // finds it gone before the second prompt.
    dialogs->whileKeepInTrayOpen = [this](QWidget *) { navigator->replace(QStringLiteral("/welcome")); };
    makeScreen();
    // The task is held instead of being run straight to its end, which gives the deferred delete
    // of the old page a turn before runToEnd() finishes the offer.
    auto offered = prompts->offer(screen);
    flush();
    deleteLaterNow();
    runToEnd(std::move(offered));
    EXPECT_EQ(dialogs->shown, QStringList{"keepInTray"});
    EXPECT_TRUE(prefs.values.value(kAnswered).toBool()) << "the answer given is still stored";
    EXPECT_FALSE(prefs.values.value(kSeen).toBool());
}

TEST_F(FirstRunPromptsTest, TheTrayQuestionComesWhenAPanelTrayArrivesAfterTheStart) {
    // The program was started before the panel: only the notice is due.
    dialogs->keepInTray = true;
    dialogs->usageNotice = false;
    trayNow = false;
    makeScreen(false);
    runToEnd(prompts->offer(screen));
    ASSERT_EQ(dialogs->shown, QStringList{"usageNotice"});

    // Has to change before presence.set(): the arrival triggers the question, and the prompts
    // would still find no tray if trayNow were false at that point.
    trayNow = true;
    presence.set(true);
    // No second offer() is made. The question comes from the earlier call, which goes on waiting
    // for a tray after its own task has ended.
    flush();
    EXPECT_EQ(dialogs->shown, (QStringList{"usageNotice", "keepInTray"}));
    EXPECT_TRUE(prefs.values.value(kKeep).toBool());
    EXPECT_TRUE(prefs.values.value(kAnswered).toBool());

    // Answered: a panel that restarts asks nothing more.
    presence.set(false);
    presence.set(true);
    flush();
    EXPECT_EQ(dialogs->shown.size(), 2);
}

TEST_F(FirstRunPromptsTest, ATrayArrivingAfterTheScreenWentAsksNothing) {
    dialogs->usageNotice = false;
    trayNow = false;
    makeScreen(false);
    runToEnd(prompts->offer(screen));
    navigator->replace(QStringLiteral("/welcome"));
    flush();
    deleteLaterNow();
    // Makes sure the page is really deleted; with a live screen the test would check the covered
    // case instead.
    ASSERT_TRUE(screen.isNull());

    trayNow = true;
    presence.set(true);
    flush();
    EXPECT_EQ(dialogs->shown, QStringList{"usageNotice"});
    EXPECT_FALSE(prefs.values.contains(kAnswered));
}

} // namespace
} // namespace velmor
