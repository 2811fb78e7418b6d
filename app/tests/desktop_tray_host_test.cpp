// The tray host inside a session over fakes: nothing is made until the icon is wanted, then the
// icon follows the settings, the sign-in and the language; the session's view puts the host
// around its navigator.

#include "ui/tray/desktop_tray_host.h"

#include "l10n/app_localizations.h"
#include "navigation/navigator.h"
#include "shell/session_view.h"
#include "support/shell_fixture.h"
#include "support/tray_fakes.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>

namespace velmor {
namespace {

using runtime::Task;
using testing::FakeTrayAdapter;
using testing::FakeTrayPresence;
using testing::FakeWindowAdapter;
using testing::flush;
using testing::runToEnd;

class TrayProbedSettings : public SettingsCubit {
public:
    explicit TrayProbedSettings(const FakeTrayPresence &tray) : SettingsCubit(tray.probe(), tray.watch()) {}
};

class DesktopTrayHostTest : public shell_testing::ShellTest {
protected:
    DesktopTrayHostTest() {
        auto made = factories();
        made.settingsCubit = [this] {
            made_ << QStringLiteral("SettingsCubit");
            return std::make_shared<TrayProbedSettings>(presence);
        };
        scope = std::make_unique<SessionScope>(EnvironmentSession::current(), std::move(made));
        root = new QWidget();
        scope->attachTo(root);
        // The session's first build.
        scope->themeCubit();
        scope->settingsCubit();
        scope->wireGuardCubit();
        scope->authCubit();
        made_.clear();
    }
    ~DesktopTrayHostTest() override {
        delete root;
        flush();
        scope->dispose();
        flush();
    }

    DesktopTrayHost *makeHost() {
        return new DesktopTrayHost(
            new QLabel(QStringLiteral("routes")), root,
            DesktopTrayHost::Adapters{.tray = [this] { return tray; }, .window = [this](QWidget *) { return window; }});
    }

    // The desktop's tray as the session's settings see it; there from the start unless a test
    // takes it away before the host is made.
    FakeTrayPresence presence{true};
    std::unique_ptr<SessionScope> scope;
    QWidget *root = nullptr;
    std::shared_ptr<FakeTrayAdapter> tray = std::make_shared<FakeTrayAdapter>();
    std::shared_ptr<FakeWindowAdapter> window = std::make_shared<FakeWindowAdapter>();
};

TEST_F(DesktopTrayHostTest, TheIconFollowsKeepInTrayWithTheSignedOutMenuAndTheLanguage) {
    DesktopTrayHost *host = makeHost();
    flush();
    EXPECT_EQ(host->service(), nullptr) << "nothing to keep in step before the icon is wanted";
    EXPECT_TRUE(made_.isEmpty()) << "the host made " << made_.join(QStringLiteral(", ")).toStdString();
    ASSERT_TRUE(scope->settingsCubit()->state().trayAvailable);

    runToEnd(scope->settingsCubit()->setKeepInTray(true));
    flush();
    ASSERT_NE(host->service(), nullptr);
    EXPECT_TRUE(host->service()->iconShown());
    EXPECT_TRUE(tray->shown);
    EXPECT_EQ(tray->labels(), (QStringList{"Signed out", "--", "Open VelmorVPN", "--", "Quit VelmorVPN"}));
    EXPECT_EQ(tray->tooltip, QStringLiteral("VelmorVPN — Signed out"));
    EXPECT_TRUE(window->preventClose);

    // A language change alone renews every text.
    {
        LocalizationScope german(lookupAppLocalizations(AppLocale(QStringLiteral("de"))));
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(host, &change);
        flush();
        const auto texts = lookupAppLocalizations(AppLocale(QStringLiteral("de")));
        EXPECT_EQ(tray->labels(),
                  (QStringList{texts->trayStatusSignedOut(), "--", texts->trayOpen(), "--", texts->trayQuit()}));
    }

    // Turned off: the icon goes and the window closes again.
    runToEnd(scope->settingsCubit()->setKeepInTray(false));
    flush();
    EXPECT_FALSE(tray->shown);
    EXPECT_FALSE(window->preventClose);
    window->close();
    EXPECT_EQ(window->calls.last(), QStringLiteral("closed"));

    // On again, then the host goes with its session: the icon goes with it.
    runToEnd(scope->settingsCubit()->setKeepInTray(true));
    flush();
    ASSERT_TRUE(tray->shown);
    delete host;
    flush();
    EXPECT_FALSE(tray->shown);
    EXPECT_FALSE(window->preventClose);
    EXPECT_TRUE(tray->listeners.empty());
}

TEST_F(DesktopTrayHostTest, AKeptIconAppearsWhenAPanelTrayArrivesAfterTheStartAndGoesWithIt) {
    runToEnd(scope->settingsCubit()->setKeepInTray(true));
    // The program was started before the panel.
    presence.set(false);
    tray->available = false;
    flush();
    DesktopTrayHost *host = makeHost();
    flush();
    EXPECT_FALSE(tray->shown);
    EXPECT_FALSE(window->preventClose) << "closing must end a program that has no icon to come back from";

    struct Step {
        const char *name;
        bool available;
    };
    for (const Step &step :
         {Step{"the panel's tray arrives", true}, Step{"the panel goes", false}, Step{"the panel is back", true}}) {
        SCOPED_TRACE(step.name);
        tray->available = step.available;
        presence.set(step.available);
        flush();
        EXPECT_EQ(tray->shown, step.available);
        EXPECT_EQ(window->preventClose, step.available);
        ASSERT_NE(host->service(), nullptr);
        EXPECT_EQ(host->service()->iconShown(), step.available);
    }
    EXPECT_EQ(tray->labels(), (QStringList{"Signed out", "--", "Open VelmorVPN", "--", "Quit VelmorVPN"}));
    delete host;
    flush();
}

TEST_F(DesktopTrayHostTest, TheSessionViewPutsTheHostAroundItsNavigator) {
    SessionView view(EnvironmentSession::current(), factories(), SessionView::Options{});
    auto *host = view.findChild<DesktopTrayHost *>();
    ASSERT_NE(host, nullptr);
    ASSERT_NE(view.navigator(), nullptr);
    EXPECT_EQ(view.navigator()->parentWidget(), host);
    view.dispose();
}

} // namespace
} // namespace velmor
