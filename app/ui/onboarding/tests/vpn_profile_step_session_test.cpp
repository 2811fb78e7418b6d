// The VPN-profile step as the session builds it: its own sources over the session's real engine,
// the fake tunnel plug-in underneath, and the window's overlays.

#include "l10n/app_localizations_support.h"
#include "navigation/navigator.h"
#include "navigation/overlay_host.h"
#include "navigation/route_names.h"
#include "support/shell_fixture.h"
#include "ui/common/route_pages.h"
#include "ui/object_names.h"
#include "ui/onboarding/onboarding_parts.h"
#include "ui/onboarding/vpn_permission_screen.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::flush;

class VpnProfileStepSessionTest : public shell_testing::ShellTest {
public:
    VpnProfileStepSessionTest() {
        scope = std::make_unique<SessionScope>(EnvironmentSession::current(), factories());
        root = new QWidget();
        scope->attachTo(root);
        navigator = new Navigator([this](const RouteSettings &route) -> QWidget * {
            if (route.name == QLatin1String(routes::kVpnProfileOnboarding)) {
                step = new VpnPermissionScreen(root); // as the session view builds it
                return step;
            }
            return new RoutePlaceholder(route.name);
        });
        auto *layout = new QVBoxLayout(root);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(navigator);
        overlays = new OverlayHost(root);
        navigator->push(QString::fromLatin1(routes::kVpnProfileOnboarding));
        root->resize(900, 700);
        root->show();
        root->activateWindow();
        QApplication::setActiveWindow(root);
        flush();
    }
    ~VpnProfileStepSessionTest() override {
        delete root;
        deleteLaterNow();
        flush();
        scope->dispose();
    }

    // The one of that name that shows (a closed dialog may still wait for its deletion).
    template<typename W = QWidget>
    W *shown(const char *name) const {
        for (W *widget : root->findChildren<W *>(QString::fromLatin1(name))) {
            if (widget->isVisible()) {
                return widget;
            }
        }
        return nullptr;
    }
    void press(const char *name) {
        auto *button = shown<QAbstractButton>(name);
        ASSERT_NE(button, nullptr) << name;
        QTest::mouseClick(button, Qt::LeftButton);
        flush();
    }
    int setUps() const { return tunnel.count(QStringLiteral("setupTunnel")); }

    LocalizationScope english{nullptr};
    std::unique_ptr<SessionScope> scope;
    QWidget *root = nullptr;
    Navigator *navigator = nullptr;
    OverlayHost *overlays = nullptr;
    QPointer<VpnPermissionScreen> step;
};

// Another VPN refuses the profile: the dashboard's conflict dialog opens over the step, and
// each of its ways out leaves the person on the step, asking again only from Try again.
TEST_F(VpnProfileStepSessionTest, AConflictOpensTheDashboardsDialogOverTheStep) {
    struct Case {
        const char *name;
        QString reason;     // as the service details its refusal
        const char *button; // null: closed beside it
        int setUps;
    };
    const std::vector<Case> cases{
        {"Try again asks again", QStringLiteral("alwaysOn"), object_names::kVpnConflictTryAgain, 2},
        {"closed beside it: back on the step", QStringLiteral("alwaysOn"), nullptr, 1},
        {"a device policy: OK only closes", QStringLiteral("admin"), object_names::kVpnConflictOk, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tunnel.calls.clear();
        tunnel.setupError = runtime::PlatformError(QString::fromLatin1(wireguard_plugin::kVpnConflictCode),
                                                   QStringLiteral("Another VPN is active"),
                                                   QVariantMap{{QStringLiteral("reason"), c.reason}});
        scheduler.advance(1s); // a later request: a new conflict
        flush();
        press(object_names::kVpnProfileAllowButton);
        ASSERT_EQ(setUps(), 1);
        QWidget *dialog = shown(object_names::kVpnConflictDialog);
        ASSERT_NE(dialog, nullptr) << "the conflict dialog opens";
        EXPECT_EQ(overlays->shown(OverlayKind::dialog), dialog) << "as the window's dialog overlay";

        scheduler.advance(1s); // the person reads it
        flush();
        if (c.button) {
            press(c.button);
        } else {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            flush();
        }
        EXPECT_EQ(setUps(), c.setUps);
        if (c.setUps > 1) {
            // The same refusal again: its dialog again, closed here.
            ASSERT_NE(shown(object_names::kVpnConflictDialog), nullptr);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            flush();
        }
        EXPECT_EQ(shown(object_names::kVpnConflictDialog), nullptr);
        EXPECT_EQ(navigator->currentPage(), step.data()) << "still on the step";
        auto *allow = shown<OnboardingFilledButton>(object_names::kVpnProfileAllowButton);
        ASSERT_NE(allow, nullptr);
        EXPECT_TRUE(allow->isEnabled()) << "the step offers its request again";
    }
}

} // namespace
} // namespace velmor
